/*
 * Evaluates the eyelid path. The constructor takes ownership of the delta table, knot keys and
 * slope, and refuses shapes that do not fit together. eval maps each key to a row of deltas by
 * blending the two table rows whose knots surround it. Keys at or below 0 scale row 1 along a line
 * through the origin, and keys at or past the last knot extend the last row by the slope.
 */
#include "unified/eyes/eyelid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane::unified {

EyelidPath::EyelidPath(std::vector<double> d, std::size_t rows, std::size_t cols, std::vector<double> c,
                       std::vector<double> u)
    : d_(std::move(d)), c_(std::move(c)), u_(std::move(u)), K_(rows), D_(cols) {
    if (c_.size() < 2) throw std::invalid_argument("path_delta: the knot keys need at least 2 entries");
    if (K_ != c_.size())
        throw std::invalid_argument("path_delta: the delta table has " + std::to_string(K_) + " rows for " +
                                    std::to_string(c_.size()) + " knot keys");
    if (!(c_[0] <= 0.0)) throw std::invalid_argument("path_delta: the first knot key must be <= 0");
    if (u_.size() != 1 && u_.size() != D_)
        throw std::invalid_argument("path_delta: the slope needs 1 or " + std::to_string(D_) + " values, not " +
                                    std::to_string(u_.size()));
}

void EyelidPath::eval(const double* p, std::size_t n, std::size_t p_stride, double* out) const {
    const double* d1 = d_.data() + D_;
    const double* dl = d_.data() + (K_ - 1) * D_;
    const double c_last = c_[K_ - 1];
    // c[1] is floored at 1e-9 so the division below stays finite. For example, with c[1] = 0.4,
    // the key q = -0.2 gives s = -0.5 and the row -0.5 * d[1].
    const double first = std::max(c_[1], 1e-9);
    const bool u_one = u_.size() == 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double q = p[i * p_stride];
        double* row = out + i * D_;
        // The order of branches matters: a NaN key fails both comparisons, so it reaches the NaN
        // branch and never the search.
        if (q <= 0.0) {
            // The first segment continued through the origin.
            const double s = q / first;
            for (std::size_t k = 0; k < D_; ++k) row[k] = s * d1[k];
        } else if (q >= c_last) {
            const double over = q - c_last;
            for (std::size_t k = 0; k < D_; ++k) row[k] = dl[k] + over * (u_one ? u_[0] : u_[k]);
        } else if (std::isnan(q)) {
            for (std::size_t k = 0; k < D_; ++k) row[k] = std::numeric_limits<double>::quiet_NaN();
        } else {
            // First knot at or above q; c[0] <= 0 < q keeps j >= 1.
            std::size_t j = static_cast<std::size_t>(std::lower_bound(c_.begin(), c_.end(), q) - c_.begin());
            j = std::clamp<std::size_t>(j, 1, K_ - 1);  // only knots that do not ascend could leave this range
            // w runs from 0 toward 1 between knots j-1 and j. With c = {0, 0.5, 1} and q = 0.75,
            // lower_bound gives j = 2 and w = 0.5, so the row lies halfway between rows 1 and 2.
            // The 1e-12 floor keeps two equal neighbouring knots from dividing by zero.
            const double w = (q - c_[j - 1]) / std::max(c_[j] - c_[j - 1], 1e-12);
            const double* a = d_.data() + (j - 1) * D_;
            const double* b = d_.data() + j * D_;
            for (std::size_t k = 0; k < D_; ++k) row[k] = a[k] + w * (b[k] - a[k]);
        }
    }
}

}  // namespace orvane::unified
