#pragma once
// Piecewise-linear interpolation with held ends, value for value the same as
// numpy's `interp` (its search with a guess, its exact-knot and NaN rules), so
// that keys computed here match keys computed against numpy.
#include <cstddef>

namespace orvane::unified {

// out[i * out_stride] = interp(x[i * x_stride]) over the points (xp[j], fp[j]),
// j < m.  Requires m >= 1 (numpy refuses an empty table; callers check).
// A NaN x gives NaN; below xp[0] gives fp[0]; above xp[m-1] gives fp[m-1].
void interp(const double* x, std::size_t n, std::size_t x_stride, const double* xp, const double* fp,
            std::size_t m, double* out, std::size_t out_stride);

}  // namespace orvane::unified
