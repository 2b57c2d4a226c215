#pragma once
// Blink-timing features: the time since the last blink as a one-hot code over
// fixed bin edges, in one half of the vector before the stream's first blink
// and in the other half after it.
#include <cstddef>
#include <cstdint>

#include "unified/constants.h"

namespace orvane::unified {

// Bins between the edges of TBINS (in frames; the last is open-ended in practice).
inline constexpr std::size_t kTauBinCount = TBINS.size() - 1;
inline constexpr std::size_t kTauFeatures = 2 * kTauBinCount;

// Slot of the single 1 among the kTauFeatures values.  tau must be a number
// >= 0 (std::invalid_argument otherwise); a tau past the last edge counts in
// the last bin rather than running off the vector.
std::size_t tau_slot(double tau, bool started);

// Writes the kTauFeatures float32 values (one 1.0, the rest 0.0) to out.
void tau_feat(double tau, bool started, float* out);

}  // namespace orvane::unified
