#pragma once
// Sums in the order numpy's add.reduce uses for a contiguous float64 vector
// (blocks of eight partial sums, halves split recursively above 128 values),
// so means and normalisations agree with numpy to the last bit.
#include <cstddef>

namespace orvane::unified {

double pairwise_sum(const double* a, std::size_t n);

// numpy's sum of a whole contiguous vector: 0.0 plus the pairwise sum
// (an empty vector sums to 0.0).
double numpy_sum(const double* a, std::size_t n);

// numpy's mean: the sum above divided by the count.
inline double numpy_mean(const double* a, std::size_t n) { return numpy_sum(a, n) / double(n); }

}  // namespace orvane::unified
