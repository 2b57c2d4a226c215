/*
 * Evaluates uniform B-spline bases in double precision. cardinal_bspline sums the truncated-power
 * formula for each input. bspline_weights turns each local parameter into p + 1 blending weights,
 * using the cubic closed form or one shifted cardinal_bspline pass per column. int_power supplies
 * every power on both paths.
 */
#include "unified/motion/bspline.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvane::unified {

namespace {

std::int64_t binomial(std::int64_t n, std::int64_t k) {
    std::int64_t r = 1;
    // After step i, r equals C(n - k + i, i), so each division is exact; for C(4, 2), r goes 3,
    // then 3 * 4 / 2 = 6.
    for (std::int64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

double factorial(std::int64_t p) {
    double f = 1.0;
    for (std::int64_t i = 2; i <= p; ++i) f *= double(i);
    return f;
}

}  // namespace

double int_power(double x, std::int64_t p) {
    switch (p) {
        case 0: return 1.0;
        case 1: return x;
        case 2: return x * x;
        default: return std::pow(x, double(p));
    }
}

void cardinal_bspline(const double* x, std::size_t n, std::int64_t p, double* out) {
    if (p < 0) throw std::invalid_argument("B-spline degree must not be negative");
    const double fact = factorial(p);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::int64_t k = 0; k <= p + 1; ++k) {
        const double coef = double((k % 2 ? -1 : 1) * binomial(p + 1, k));
        const double kk = double(k);
        for (std::size_t i = 0; i < n; ++i) {
            double d = x[i] - kk;
            // A negative difference becomes 0, which is the max(x - k, 0) of the formula, while
            // NaN is passed on into the sum.
            if (!(d >= 0.0 || std::isnan(d))) d = 0.0;  // numpy's maximum keeps NaN
            out[i] = out[i] + coef * int_power(d, p);
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = out[i] / fact;
}

void bspline_weights_cubic(const double* u, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = u[i];
        const double v3 = int_power(v, 3), v2 = int_power(v, 2);
        double* o = out + i * 4;
        o[0] = int_power(1.0 - v, 3) / 6.0;
        o[1] = ((3.0 * v3 - 6.0 * v2) + 4.0) / 6.0;
        o[2] = (((-3.0 * v3 + 3.0 * v2) + 3.0 * v) + 1.0) / 6.0;
        o[3] = v3 / 6.0;
    }
}

void bspline_weights(const double* u, std::size_t n, std::int64_t p, double* out) {
    if (p == 3) return bspline_weights_cubic(u, n, out);
    if (p < 0) throw std::invalid_argument("B-spline degree must not be negative");
    const std::size_t cols = std::size_t(p) + 1;
    std::vector<double> arg(n), col(n);
    for (std::size_t c = 0; c < cols; ++c) {
        // Column c evaluates N_p at u + p - c, so the earliest point (c = 0) takes the rightmost
        // piece. With p = 3 and u = 0 the arguments are 3, 2, 1 and 0, giving 1/6, 4/6, 1/6 and 0,
        // as the cubic form does.
        for (std::size_t i = 0; i < n; ++i) arg[i] = (u[i] + double(p)) - double(c);
        cardinal_bspline(arg.data(), n, p, col.data());
        for (std::size_t i = 0; i < n; ++i) out[i * cols + c] = col[i];
    }
}

}  // namespace orvane::unified
