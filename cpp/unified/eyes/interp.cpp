/*
 * Reproduces numpy's interp over strided inputs. search_with_guess finds the segment for each key,
 * starting its search at the segment found for the previous key. interp turns that segment into a
 * held end value, an exact knot value or a linear blend, with the same NaN fallbacks as numpy.
 * Because j carries across the loop, sorted or slowly changing keys only need to look at a few
 * knots.
 */
#include "unified/eyes/interp.h"

#include <cmath>
#include <cstddef>

namespace orvane::unified {

namespace {

using idx = std::ptrdiff_t;

// numpy keeps the previous segment as a guess and looks around it before
// bisecting; on ascending knots any search gives the same segment, but the
// guessed search also fixes what happens on knots that do not ascend.
idx search_with_guess(double key, const double* arr, idx len, idx guess) {
    constexpr idx kNear = 8;
    idx imin = 0;
    idx imax = len;
    // A key below the table returns -1 and a key above it returns len; interp turns both into held
    // ends. A key equal to the last knot passes both tests and goes on to the search.
    if (key > arr[len - 1]) return len;
    if (key < arr[0]) return -1;
    // Short tables are scanned directly for the last knot that is at or below the key.
    if (len <= 4) {
        idx i = 1;
        while (i < len && key >= arr[i]) ++i;
        return i - 1;
    }
    // The guess is clamped to [1, len-3] so that guess-1 and guess+2 stay inside the table; since
    // len > 4 here, that range is never empty.
    if (guess > len - 3) guess = len - 3;
    if (guess < 1) guess = 1;
    if (key < arr[guess]) {
        if (key < arr[guess - 1]) {
            imax = guess - 1;
            // When the key lies within kNear knots below the guess, the bisection is limited to
            // those knots.
            if (guess > kNear && key >= arr[guess - kNear]) imin = guess - kNear;
        } else {
            return guess - 1;
        }
    } else {
        if (key < arr[guess + 1]) return guess;
        if (key < arr[guess + 2]) return guess + 1;
        imin = guess + 2;
        if (guess < len - kNear - 1 && key < arr[guess + kNear]) imax = guess + kNear;
    }
    // Bisection leaves imin at the first knot above the key, so imin-1 is the last knot at or
    // below it.
    while (imin < imax) {
        const idx imid = imin + ((imax - imin) >> 1);
        if (key >= arr[imid])
            imin = imid + 1;
        else
            imax = imid;
    }
    return imin - 1;
}

}  // namespace

void interp(const double* x, std::size_t n, std::size_t x_stride, const double* xp, const double* fp,
            std::size_t m, double* out, std::size_t out_stride) {
    const idx len = static_cast<idx>(m);
    const double left = fp[0];
    const double right = fp[len - 1];
    if (len == 1) {
        const double xp0 = xp[0];
        const double fp0 = fp[0];
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x[i * x_stride];
            out[i * out_stride] = (v < xp0) ? left : ((v > xp0) ? right : fp0);
        }
        return;
    }
    idx j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i * x_stride];
        double& r = out[i * out_stride];
        if (std::isnan(v)) {
            r = v;
            continue;
        }
        j = search_with_guess(v, xp, len, j);
        if (j == -1) {
            r = left;
        } else if (j == len) {
            r = right;
        } else if (j == len - 1) {
            r = fp[j];
        } else if (xp[j] == v) {
            r = fp[j];  // exact knot: no slope, so no inf * 0
        } else {
            const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
            r = slope * (v - xp[j]) + fp[j];
            // If the form anchored at the left knot yields NaN, the form anchored at the right
            // knot is tried next. If that is also NaN and both values are equal, the flat value is
            // used.
            if (std::isnan(r)) {
                r = slope * (v - xp[j + 1]) + fp[j + 1];
                if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
            }
        }
    }
}

}  // namespace orvane::unified
