#pragma once
// Uniform B-spline basis: the cardinal B-spline of degree p and the weights
// with which p + 1 consecutive control points blend within one knot interval.
#include <cstddef>
#include <cstdint>

namespace orvane::unified {

// N_p(x) for n values: (1/p!) * sum_k (-1)^k C(p+1, k) max(x - k, 0)^p.
// Throws std::invalid_argument for p < 0.
void cardinal_bspline(const double* x, std::size_t n, std::int64_t p, double* out);

// Weights of p + 1 control points (earliest first) for n local parameters:
// out is n x (p + 1).  Degree 3 uses the closed-form cubic.
void bspline_weights(const double* u, std::size_t n, std::int64_t p, double* out);
void bspline_weights_cubic(const double* u, std::size_t n, double* out);

// x ** p as numpy evaluates a float64 power with an integer exponent
// (exact shortcuts for 0, 1 and 2, pow otherwise).
double int_power(double x, std::int64_t p);

}  // namespace orvane::unified
