#pragma once
// Eyelid path: eye keys to eyelid keypoint deltas along a piecewise-linear path
// through a table of delta rows at ascending knot keys, continued by straight
// lines below the origin and beyond the last knot.
#include <cstddef>
#include <vector>

namespace orvane::unified {

// The delta table d (K rows of D deltas, row-major, float64), its knot keys c
// (K ascending values, c[0] <= 0) and the slope u beyond the last knot (one
// value for every column, or D values).  The constructor refuses a table the
// path cannot serve (std::invalid_argument): fewer than 2 knots, rows that do
// not match the knots, a first knot above 0 (keys between 0 and it would have
// no segment), or a slope of another length.
class EyelidPath {
public:
    EyelidPath(std::vector<double> d, std::size_t rows, std::size_t cols, std::vector<double> c,
               std::vector<double> u);

    std::size_t cols() const { return D_; }

    // out (n x cols, row-major) = path at each key p[i * p_stride].
    // A NaN key gives a NaN row.
    void eval(const double* p, std::size_t n, std::size_t p_stride, double* out) const;

private:
    std::vector<double> d_, c_, u_;
    std::size_t K_, D_;
};

}  // namespace orvane::unified
