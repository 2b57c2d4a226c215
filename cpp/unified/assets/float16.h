#pragma once
// IEEE half precision, round to nearest with ties to even, written out in
// bit code so the result does not depend on compiler or processor support.
// Values of magnitude 65520 and more become infinite; a NaN keeps the top ten
// bits of its payload (numpy's conversion), at least 1.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvane::unified {

std::uint16_t float_to_half(float f);
float half_to_float(std::uint16_t h);

// Rounds a float32 through float16 and back without building the half.
inline float f16rt(float f) {
    // Written with selects rather than branches so loops over arrays vectorise.
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = x & 0x80000000u;
    const std::uint32_t ax = x & 0x7FFFFFFFu;
    // Normal halves: round the mantissa to ten bits in place; the carry may
    // step the exponent, and 65520 and beyond round past 65504 to infinity.
    std::uint32_t rn = (ax + 0x0FFFu + ((ax >> 13) & 1u)) & 0xFFFFE000u;
    rn = rn >= 0x47800000u ? 0x7F800000u : rn;
    // Subnormal halves: 0.5 has a float32 step of 2^-24, the subnormal half
    // step, so the sum rounds to it (ties to even) and the difference is exact.
    const std::uint32_t rs = std::bit_cast<std::uint32_t>((std::bit_cast<float>(ax) + 0.5f) - 0.5f);
    // NaN keeps the top ten payload bits (at least one set); infinity stays.
    const std::uint32_t pay = ax & 0x007FE000u;
    const std::uint32_t rnan = 0x7F800000u | pay | ((pay == 0 && ax != 0x7F800000u) ? 0x2000u : 0u);
    std::uint32_t r = ax < 0x38800000u ? rs : rn;
    r = ax >= 0x7F800000u ? rnan : r;
    return std::bit_cast<float>(r | sign);
}


void f16rt(const float* in, float* out, std::size_t n);

}  // namespace orvane::unified
