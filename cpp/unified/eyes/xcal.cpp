/*
 * Cross-eye calibration over eye-bank levels. For each level i, the constructor stores the left
 * level a = i, the paired right level b (0 at level 0, then m[i-1]) and their mean s. It keeps the
 * levels where s rises as an inverse table. keys maps a raw key pair to its mean level, inverts s
 * to find a left level, reads the matching right level from b, and turns both levels back into
 * keys through P.
 */
#include "unified/eyes/xcal.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "unified/eyes/interp.h"

namespace orvane::unified {

XCal::XCal(const double* m, const std::vector<std::size_t>& m_shape, const double* P, std::size_t E)
    : P_(P, P + E) {
    const long long want = static_cast<long long>(E) - 1;
    const std::string msg = "xcal_m must hold " + std::to_string(want) + " finite floats";
    // When E is 0, want is -1, which no unsigned shape size can match, so the constructor always
    // throws.
    if (m_shape.size() != 1 || static_cast<long long>(m_shape[0]) != want) throw std::invalid_argument(msg);
    for (long long i = 0; i < want; ++i)
        if (!std::isfinite(m[i])) throw std::invalid_argument(msg);
    a_.resize(E);
    b_.resize(E);
    s_.resize(E);
    for (std::size_t i = 0; i < E; ++i) {
        a_[i] = static_cast<double>(i);
        b_[i] = i == 0 ? 0.0 : m[i - 1];
        // For example, level 2 with m[1] = 2.4 gives a = 2, b = 2.4 and s = 2.2.
        s_[i] = 0.5 * (a_[i] + b_[i]);
    }
    for (std::size_t i = 0; i < E; ++i) {
        // Levels whose mean does not rise above the previous level's mean are dropped, so the
        // knots of the inversion ascend. Each comparison is made with the neighbour s[i-1], not
        // with the last kept level.
        if (i == 0 || s_[i] - s_[i - 1] > 1e-9) {
            s_kept_.push_back(s_[i]);
            a_kept_.push_back(a_[i]);
        }
    }
}

void XCal::lev(const double* p, std::size_t n, std::size_t p_stride, double* out, std::size_t out_stride) const {
    interp(p, n, p_stride, P_.data(), a_.data(), P_.size(), out, out_stride);
}

void XCal::par(const double* lv, std::size_t n, std::size_t lv_stride, double* out, std::size_t out_stride) const {
    interp(lv, n, lv_stride, a_.data(), P_.data(), P_.size(), out, out_stride);
}

void XCal::mean_level(const double* kfl, std::size_t T, std::size_t row_stride, double* out) const {
    std::vector<double> right(T);
    lev(kfl, T, row_stride, out, 1);
    lev(kfl + 1, T, row_stride, right.data(), 1);
    for (std::size_t t = 0; t < T; ++t) out[t] = 0.5 * (out[t] + right[t]);
}

void XCal::keys(const double* kfl, std::size_t T, std::size_t row_stride, double* out) const {
    std::vector<double> sstar(T), astar(T), bstar(T);
    mean_level(kfl, T, row_stride, sstar.data());
    // The mean level is inverted to a left level a*, and b then gives the right level that the
    // calibration pairs with it.
    interp(sstar.data(), T, 1, s_kept_.data(), a_kept_.data(), s_kept_.size(), astar.data(), 1);
    interp(astar.data(), T, 1, a_.data(), b_.data(), a_.size(), bstar.data(), 1);
    par(astar.data(), T, 1, out, 2);
    par(bstar.data(), T, 1, out + 1, 2);
}

}  // namespace orvane::unified
