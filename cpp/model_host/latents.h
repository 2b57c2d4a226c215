#pragma once
// The latent history: the window of the CTX most recent latents that the
// step model reads, laid out 1 x LC x CTX x LH x LW (channel-major, so each
// channel's CTX steps are contiguous).
#include <cstddef>

#include "model_host/model_chain.h"

namespace orvane::model_host {

// Fills all CTX steps of every channel c with row c of `canon`
// (LATENT_VALUES values), into `hist` (HIST_VALUES values).
void seed_history(const float* canon, float* hist);

// Moves every channel's steps 1..CTX-1 to 0..CTX-2 (dropping the oldest) and
// stores `lat` (LATENT_VALUES values, channel-major) as the newest step.
void shift_history(float* hist, const float* lat);

}  // namespace orvane::model_host
