#pragma once
// IEEE half precision, round to nearest with ties to even, written out in
// bit code so the result does not depend on compiler or processor support.
// Values of magnitude 65520 and more become infinite; a NaN keeps the top ten
// bits of its payload (numpy's conversion), at least 1.
#include <cstddef>
#include <cstdint>

namespace orvane::unified {

std::uint16_t float_to_half(float f);
float half_to_float(std::uint16_t h);

// Rounds a float32 through float16 and back.
inline float f16rt(float f) { return half_to_float(float_to_half(f)); }

void f16rt(const float* in, float* out, std::size_t n);

}  // namespace orvane::unified
