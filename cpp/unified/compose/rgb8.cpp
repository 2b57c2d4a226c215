#include "unified/compose/rgb8.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "unified/compose/compose_kernels.h"

namespace orvane::unified {

namespace {

template <class T>
void reference_rgb8(const T* src, std::size_t plane, std::uint8_t* dst) {
    for (std::size_t p = 0; p < plane; ++p) {
        for (int c = 0; c < 3; ++c) {
            T v = src[c * plane + p];
            v = v < T(-1) ? T(-1) : (v > T(1) ? T(1) : v);
            v = std::nearbyint((v + T(1)) * T(127.5));  // default rounding: halves to even
            v = v < T(0) ? T(0) : (v > T(255) ? T(255) : v);
            dst[3 * p + c] = v == v ? static_cast<std::uint8_t>(v) : 0;
        }
    }
}

// Adding and taking away 2^(mantissa bits) rounds a value in [0, 2^(mantissa
// bits - 1)) to an integer in the current rounding mode, as nearbyint does,
// with no library call.
template <class T>
constexpr T ROUNDER = T(1) / std::numeric_limits<T>::epsilon();

template <class T>
inline std::uint8_t px_byte(T v) {
    v = v > T(-1) ? v : T(-1);  // NaN too: -1 ends as 0, as a NaN does
    v = v < T(1) ? v : T(1);
    v = (v + T(1)) * T(127.5);  // in [0, 255]
    v = (v + ROUNDER<T>) - ROUNDER<T>;
    return static_cast<std::uint8_t>(static_cast<int>(v));
}

}  // namespace

template <class T>
void frame_rgb8(const T* chw, std::size_t plane, std::uint8_t* out) {
    // A block of each plane to bytes, then the three interleaved, so that
    // each loop stays simple enough for the compiler.
    constexpr std::size_t BLOCK = 1024;
    std::uint8_t bytes[3][BLOCK];
    for (std::size_t p0 = 0; p0 < plane; p0 += BLOCK) {
        const std::size_t m = std::min(BLOCK, plane - p0);
        for (int c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < m; ++i) bytes[c][i] = px_byte(chw[c * plane + p0 + i]);
        std::uint8_t* o = out + 3 * p0;
        for (std::size_t i = 0; i < m; ++i) {
            o[3 * i] = bytes[0][i];
            o[3 * i + 1] = bytes[1][i];
            o[3 * i + 2] = bytes[2][i];
        }
    }
}

template <class T>
void frame_to_rgb8(const T* chw, std::size_t plane, std::uint8_t* out, CompositionPath path) {
    if (path == CompositionPath::reference) return reference_rgb8(chw, plane, out);
    if constexpr (std::is_same_v<T, float>)
        if (path == CompositionPath::avx2) return frame_rgb8_avx2(chw, plane, out);
    frame_rgb8(chw, plane, out);
}

template void frame_rgb8<float>(const float*, std::size_t, std::uint8_t*);
template void frame_rgb8<double>(const double*, std::size_t, std::uint8_t*);
template void frame_to_rgb8<float>(const float*, std::size_t, std::uint8_t*, CompositionPath);
template void frame_to_rgb8<double>(const double*, std::size_t, std::uint8_t*, CompositionPath);

}  // namespace orvane::unified
