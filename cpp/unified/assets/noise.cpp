/*
 * NumpyNoise forwards every draw to the RandomSource it holds, so each result depends on all
 * earlier draws.
 */
#include "unified/assets/noise.h"

#include <vector>

#include "unified/assets/pairwise_sum.h"

namespace orvane::unified {

std::int64_t NumpyNoise::code(const double* p, std::size_t k) {
    const double total = numpy_sum(p, k);
    std::vector<double> q(k);
    // For example, the row {1, 3} sums to 4 and becomes {0.25, 0.75}.
    for (std::size_t i = 0; i < k; ++i) q[i] = p[i] / total;
    return rng_->choice(q.data(), k);
}

float NumpyNoise::u() { return float(rng_->random()); }

void NumpyNoise::x0(float* out, std::size_t n) {
    std::vector<double> d(n);
    rng_->standard_normal(d.data(), n);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(d[i]);
}

}  // namespace orvane::unified
