#include "unified/assets/float16.h"

#include <bit>


namespace orvane::unified {

std::uint16_t float_to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t ax = x & 0x7FFFFFFFu;
    if (ax >= 0x7F800000u) {  // infinity or NaN
        if (ax == 0x7F800000u) return std::uint16_t(sign | 0x7C00u);
        // NaN: keep the top of the payload, as numpy does; a payload that
        // would vanish becomes 1 so the value stays a NaN.
        std::uint32_t h = 0x7C00u + ((ax & 0x007FFFFFu) >> 13);
        if (h == 0x7C00u) ++h;
        return std::uint16_t(sign | h);
    }
    if (ax >= 0x477FF000u) return std::uint16_t(sign | 0x7C00u);  // rounds to 65536 and beyond
    if (ax >= 0x38800000u) {                                       // normal half
        std::uint32_t h = ax - 0x38000000u;                        // rebias 127 -> 15
        h = (h + 0x0FFFu + ((h >> 13) & 1u)) >> 13;
        return std::uint16_t(sign | h);
    }
    // Subnormal half (or zero): the value in units of 2^-24, rounded.
    const std::uint32_t e = ax >> 23;
    const std::uint32_t shift = 126u - e;
    if (shift > 24u) return std::uint16_t(sign);
    const std::uint32_t m = (ax & 0x007FFFFFu) | 0x00800000u;
    std::uint32_t q = m >> shift;
    const std::uint32_t r = m & ((1u << shift) - 1u);
    const std::uint32_t half = 1u << (shift - 1u);
    if (r > half || (r == half && (q & 1u))) ++q;
    return std::uint16_t(sign | q);
}

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1Fu;
    std::uint32_t m = h & 0x03FFu;
    std::uint32_t bits;
    if (e == 0x1Fu) {
        bits = sign | 0x7F800000u | (m << 13);
    } else if (e != 0) {
        bits = sign | ((e + 112u) << 23) | (m << 13);
    } else if (m == 0) {
        bits = sign;
    } else {  // subnormal half: normalise
        std::uint32_t ee = 113u;
        while (!(m & 0x0400u)) {
            m <<= 1;
            --ee;
        }
        bits = sign | (ee << 23) | ((m & 0x03FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

void f16rt(const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f16rt(in[i]);
}

}  // namespace orvane::unified
