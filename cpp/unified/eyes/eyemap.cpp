/*
 * Builds, for each eye, a map from closure to eye-bank key and applies it to blink profile values.
 * The constructor takes a running maximum of the eye's closure column. It keeps the images where
 * that envelope rises by more than 0.001 as interpolation knots, and records the resting closure
 * and the capped top. key rescales each profile value into the range from rest to A and
 * interpolates a key through those knots.
 */
#include "unified/eyes/eyemap.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "unified/eyes/interp.h"

namespace orvane::unified {

EyeMap::EyeMap(const double* e, std::size_t E, std::size_t cols, const double* P, std::size_t nP, double a_ref)
    : P_(P, P + nP) {
    if (cols < 2) throw std::out_of_range("EyeMap: e_img needs a column per eye, got " + std::to_string(cols));
    if (E == 0) throw std::out_of_range("EyeMap: e_img has no rows");
    if (nP != E)
        throw std::out_of_range("EyeMap: P holds " + std::to_string(nP) + " keys for " + std::to_string(E) +
                                " eye-bank images");
    std::vector<double> env(E);
    for (std::size_t s = 0; s < 2; ++s) {
        // Running maximum; once a NaN appears it stays.
        env[0] = e[s];
        for (std::size_t i = 1; i < E; ++i) {
            const double prev = env[i - 1];
            const double v = e[i * cols + s];
            env[i] = (std::isnan(prev) || std::isnan(v)) ? (std::isnan(prev) ? prev : v) : (v > prev ? v : prev);
        }
        Knots& k = knots_[s];
        k.ek.push_back(env[0]);
        k.pk.push_back(P_[0]);
        // Each rise is judged against the image just before, not the last kept one.
        for (std::size_t i = 1; i < E; ++i) {
            // With envelope values 0.1000, 0.1005, 0.1010 and 0.1015, no later image is kept: each
            // step is only 0.0005, although the total rise is 0.0015.
            if (env[i] - env[i - 1] > 0.001) {
                k.ek.push_back(env[i]);
                k.pk.push_back(P_[i]);
            }
        }
        rest_[s] = env[0];
        const double top = env[E - 1];
        // A NaN top compares false here, so A falls back to a_ref.
        A_[s] = top < a_ref ? top : a_ref;
    }
}

void EyeMap::key(const double* f, std::size_t T, std::size_t f_stride, double* out) const {
    std::vector<double> y(T);
    for (std::size_t s = 0; s < 2; ++s) {
        const Knots& k = knots_[s];
        // A single knot gives interp no segment to work with, so the eye gets a constant 0.0
        // instead.
        if (k.ek.size() < 2) {
            for (std::size_t t = 0; t < T; ++t) out[t * 2 + s] = 0.0;
            continue;
        }
        const double span = A_[s] - rest_[s];
        for (std::size_t t = 0; t < T; ++t) {
            double v = f[t * f_stride];
            if (v < 0.0) v = 0.0;  // NaN stays NaN
            // With rest 0.1, A 0.7 and v = 0.5, y = 0.4. Values above 1 go past A, and interp
            // holds the last key for them.
            y[t] = rest_[s] + v * span;
        }
        // Writing from out + s with stride 2 interleaves the left and right keys in each row.
        interp(y.data(), T, 1, k.ek.data(), k.pk.data(), k.ek.size(), out + s, 2);
    }
}

}  // namespace orvane::unified
