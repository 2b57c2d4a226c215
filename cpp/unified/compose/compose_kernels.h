#pragma once
// The per-pixel kernels of the composition stage that have hand-written AVX2
// forms beside their plain C++ ones; every form gives the same bits.
#include <cstddef>
#include <cstdint>

namespace orvane::unified {

// The cone warp's correction of n pixels: at position (xs, ys) with
// fractional parts fx, fy, ax = fx (1 - fx) / 2, ay likewise and
// o_c = ((p_c - ax dx_c) - ay dy_c) + (ax ay) dxy_c, where `sm12` holds per
// pixel the twelve samples p0-2, dx0-2, dy0-2, dxy0-2.
void cone_correct(const float* xs, const float* ys, const float* sm12, std::size_t n, float* o0, float* o1,
                  float* o2);
void cone_correct_avx2(const float* xs, const float* ys, const float* sm12, std::size_t n, float* o0, float* o1,
                       float* o2);

// One frame's three planes of `plane` values to `plane` interleaved RGB
// bytes: clip to [-1, 1], + 1, * 127.5, round half to even (NaN gives 0).
template <class T>
void frame_rgb8(const T* chw, std::size_t plane, std::uint8_t* out);
void frame_rgb8_avx2(const float* chw, std::size_t plane, std::uint8_t* out);

}  // namespace orvane::unified
