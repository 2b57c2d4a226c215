#pragma once
// Cross-eye calibration: the measured right-eye level for each left-eye level,
// used to move a raw pair of eye keys onto that relation at the pair's mean
// level.  A level counts eye-bank images (level i is image i, 0 the open eye).
#include <cstddef>
#include <vector>

namespace orvane::unified {

class XCal {
public:
    // m: the values of the calibration, m_shape its array shape; P: E keys.
    // std::invalid_argument "xcal_m must hold <E-1> finite floats" unless m is
    // exactly E-1 finite values in one dimension.
    XCal(const double* m, const std::vector<std::size_t>& m_shape, const double* P, std::size_t E);

    // Level of each key (interpolated over (P[i], i)), n values.
    void lev(const double* p, std::size_t n, std::size_t p_stride, double* out, std::size_t out_stride) const;
    // Key of each level (interpolated over (i, P[i])).
    void par(const double* lv, std::size_t n, std::size_t lv_stride, double* out, std::size_t out_stride) const;
    // Calibrated (T x 2) keys for raw left/right keys at kfl[t * row_stride]
    // and kfl[t * row_stride + 1].
    void keys(const double* kfl, std::size_t T, std::size_t row_stride, double* out) const;
    // Mean level of each raw pair: 0.5 * (lev(left) + lev(right)).
    void mean_level(const double* kfl, std::size_t T, std::size_t row_stride, double* out) const;

    std::size_t E() const { return P_.size(); }
    const std::vector<double>& P() const { return P_; }
    const std::vector<double>& a() const { return a_; }
    const std::vector<double>& b() const { return b_; }
    const std::vector<double>& s() const { return s_; }

private:
    std::vector<double> P_, a_, b_, s_;
    std::vector<double> s_kept_, a_kept_;  // the inversion's knots: s rising by > 1e-9
};

}  // namespace orvane::unified
