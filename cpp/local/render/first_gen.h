#pragma once
// Frame conversion of the first-generation adapter: the native runtime paints
// in B, G, R order and callers of the local interface get R, G, B.
#include <cstddef>
#include <cstdint>

namespace orvane::local {

// Copies an h x w x c picture (strides in bytes, any sign) into a new
// C-contiguous buffer with the channel axis reversed; rows and columns keep
// their order. Works on raw elements of `itemsize` bytes, so any element type
// passes through unchanged.
void reverse_channels(const unsigned char* src, int64_t h, int64_t w, int64_t c,
                      int64_t stride_h, int64_t stride_w, int64_t stride_c,
                      size_t itemsize, unsigned char* dst);

}  // namespace orvane::local
