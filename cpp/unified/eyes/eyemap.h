#pragma once
// Eye map: a blink profile value (0 eyes at rest, 1 full blink) to an eye key
// per eye, calibrated per identity from the measured closure of each eye-bank
// image.  Value 0 maps to the first image's closure, value 1 to the largest
// closure the images reach, capped at a_ref.
#include <array>
#include <cstddef>
#include <vector>

namespace orvane::unified {

class EyeMap {
public:
    struct Knots {
        std::vector<double> ek;  // closure envelope at the kept images, rising by > 0.001 each
        std::vector<double> pk;  // keys of the same images
    };

    // e: E rows of `cols` closures (row-major; columns 0 and 1 are the left and
    // right eye, further columns are ignored); P: nP keys.  std::out_of_range
    // when e has no row or fewer than two columns, or nP differs from E.
    EyeMap(const double* e, std::size_t E, std::size_t cols, const double* P, std::size_t nP,
           double a_ref = 0.73);

    // out (T x 2, row-major): left and right key for each profile value
    // f[t * f_stride].  Negative values count as 0; an eye with fewer than two
    // knots gets 0.0.
    void key(const double* f, std::size_t T, std::size_t f_stride, double* out) const;

    const std::vector<double>& P() const { return P_; }
    const std::array<Knots, 2>& knots() const { return knots_; }
    const std::array<double, 2>& rest() const { return rest_; }
    const std::array<double, 2>& A() const { return A_; }

private:
    std::vector<double> P_;
    std::array<Knots, 2> knots_;
    std::array<double, 2> rest_{}, A_{};
};

}  // namespace orvane::unified
