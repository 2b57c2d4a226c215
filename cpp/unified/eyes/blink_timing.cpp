#include "unified/eyes/blink_timing.h"

#include <cmath>
#include <stdexcept>

namespace orvane::unified {

std::size_t tau_slot(double tau, bool started) {
    if (!(tau >= 0.0)) throw std::invalid_argument("tau_feat: tau must be a number >= 0");
    // Edges <= tau, minus one: the bin that starts at or below tau.
    std::size_t le = 0;
    while (le < TBINS.size() && static_cast<double>(TBINS[le]) <= tau) ++le;
    std::size_t k = le - 1;
    if (k >= kTauBinCount) k = kTauBinCount - 1;
    return started ? k + kTauBinCount : k;
}

void tau_feat(double tau, bool started, float* out) {
    const std::size_t slot = tau_slot(tau, started);
    for (std::size_t i = 0; i < kTauFeatures; ++i) out[i] = 0.0f;
    out[slot] = 1.0f;
}

}  // namespace orvane::unified
