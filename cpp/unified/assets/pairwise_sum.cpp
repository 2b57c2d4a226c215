/*
 * Adds float64 values in numpy's pairwise order so that sums match numpy bit for bit.
 */
#include "unified/assets/pairwise_sum.h"

namespace orvane::unified {

double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        // Starting from -0.0 keeps a sum of negative zeros at -0.0; numpy_sum then adds 0.0, which
        // turns it into +0.0.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // The split point is rounded down to a multiple of 8: n = 200 gives n2 = 100, then 96, so the
    // halves hold 96 and 104 values.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double numpy_sum(const double* a, std::size_t n) { return 0.0 + pairwise_sum(a, n); }

}  // namespace orvane::unified
