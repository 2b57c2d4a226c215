/*
 * Selects which closure profiles of the blink model's library to keep. e3_end_filter marks each
 * row whose last value lies within kE3EndTolerance of zero. e3_keep_rows then copies the marked
 * rows into E3Params, in their original order, together with each row's resting closure and
 * flutter flag.
 */
#include "unified/eyes/blink_params.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane::unified {

std::vector<std::uint8_t> e3_end_filter(const double* lib, std::size_t n, std::size_t nx) {
    // A row width of zero leaves no last column to read, so it is refused before any row is
    // touched.
    if (nx == 0) throw std::out_of_range("index -1 is out of bounds for axis 1 with size 0");
    std::vector<std::uint8_t> ok(n);
    // Row i ends at lib[i*nx + nx - 1]; a NaN compares false here and so marks the row as failed.
    for (std::size_t i = 0; i < n; ++i) ok[i] = std::fabs(lib[i * nx + nx - 1]) <= kE3EndTolerance;
    return ok;
}

void e3_keep_rows(const std::vector<std::uint8_t>& ok, const double* lib, std::size_t nx, const double* pre,
                  std::size_t n_pre, const std::uint8_t* flut, std::size_t n_flut, E3Params& out) {
    const std::size_t n = ok.size();
    // Both pre and flut must have one entry per mask entry, or nothing in out is changed.
    for (std::size_t len : {n_pre, n_flut})
        if (len != n)
            throw std::out_of_range("boolean index did not match indexed array along axis 0; size of axis is " +
                                    std::to_string(len) + " but size of corresponding boolean axis is " +
                                    std::to_string(n));
    out.nx = nx;
    out.lib.clear();
    out.pre.clear();
    out.flut.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        out.lib.insert(out.lib.end(), lib + i * nx, lib + (i + 1) * nx);
        out.pre.push_back(pre[i]);
        out.flut.push_back(flut[i]);
    }
}

}  // namespace orvane::unified
