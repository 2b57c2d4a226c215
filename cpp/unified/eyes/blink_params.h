#pragma once
// Fitted parameters of the eye-blink model (the asset pack's blink fit):
// onset hazard, closure-profile library, flutter probability, eyelid slope,
// refractory gap and causal averaging windows.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane::unified {

inline constexpr std::int64_t kE3LibraryKeep = 150;  // library entries the blink model works with
inline constexpr double kE3EndTolerance = 0.05;      // a kept profile ends this close to zero

struct E3Params {
    std::vector<double> w, mu_x, sd_x;  // hazard weights and feature standardisation
    double b = 0.0;                      // hazard bias with the calibration offset folded in
    std::vector<double> lib;             // kept closure profiles, n_lib x nx, row-major
    std::size_t nx = 0;
    std::vector<double> pre;             // resting closure per kept profile
    std::vector<std::uint8_t> flut;      // flutter flag per kept profile
    double q = 0.0;                      // probability of a flutter draw
    std::int64_t k = kE3LibraryKeep;
    std::vector<double> u;               // eyelid slope beyond the last knot (1 or 12 values)
    std::int64_t REF = 0;                // refractory gap, frames
    std::vector<std::pair<std::int64_t, std::int64_t>> aw;  // averaging windows [a, b)
    std::size_t n_lib() const { return nx ? lib.size() / nx : pre.size(); }
};

// The bias: b and the calibration's delta, each already a double.
inline double e3_bias(double b, double delta) { return b + delta; }

// Which library rows end within kE3EndTolerance of zero (inclusive; NaN
// fails).  `lib` is n rows of nx values, nx >= 1.
std::vector<std::uint8_t> e3_end_filter(const double* lib, std::size_t n, std::size_t nx);

// Keeps the rows of lib, pre and flut that the filter passed, in order.
// pre and flut must hold one entry per library row (else std::out_of_range).
void e3_keep_rows(const std::vector<std::uint8_t>& ok, const double* lib, std::size_t nx, const double* pre,
                  std::size_t n_pre, const std::uint8_t* flut, std::size_t n_flut, E3Params& out);

}  // namespace orvane::unified
