/*
 * Walks a strided picture and writes each pixel's channels in reverse order into a packed buffer,
 * so B, G, R pixels come out as R, G, B.
 */
#include "local/render/first_gen.h"

#include <cstring>

namespace orvane::local {

void reverse_channels(const unsigned char* src, int64_t h, int64_t w, int64_t c,
                      int64_t stride_h, int64_t stride_w, int64_t stride_c,
                      size_t itemsize, unsigned char* dst) {
    for (int64_t y = 0; y < h; ++y) {
        const unsigned char* row = src + y * stride_h;
        for (int64_t x = 0; x < w; ++x) {
            const unsigned char* px = row + x * stride_w;
            // One-byte elements are copied directly, without a memcpy per channel; for a 1x1x3
            // picture holding {B, G, R}, dst gets R, G, B.
            if (itemsize == 1) {
                // dst must hold h*w*c*itemsize bytes.
                for (int64_t k = c - 1; k >= 0; --k) *dst++ = px[k * stride_c];
            } else {
                for (int64_t k = c - 1; k >= 0; --k) {
                    std::memcpy(dst, px + k * stride_c, itemsize);
                    dst += itemsize;
                }
            }
        }
    }
}

}  // namespace orvane::local
