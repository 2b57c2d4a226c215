#pragma once
// The latent history: the window of the CTX most recent latents that the
// step model reads, laid out 1 x LC x CTX x LH x LW (channel-major, so each
// channel's CTX steps are contiguous).
#include <cstddef>
#include <vector>

#include "model_host/chain/model_chain.h"

namespace orvane::model_host {

// Fills all CTX steps of every channel c with row c of `canon`
// (LATENT_VALUES values), into `hist` (HIST_VALUES values).
void seed_history(const float* canon, float* hist);

// Moves every channel's steps 1..CTX-1 to 0..CTX-2 (dropping the oldest) and
// stores `lat` (LATENT_VALUES values, channel-major) as the newest step.
void shift_history(float* hist, const float* lat);

// The same window kept as a ring of CTX latents: moving on by one step
// overwrites the oldest latent instead of moving the other fifteen, and the
// window is laid out only where a step model reads it.  After seed(canon) and
// any pushes, unroll() writes exactly what seed_history and shift_history
// would have made.
class LatentRing {
public:
    LatentRing() : slots_(std::size_t(CTX) * LATENT_VALUES) {}
    void seed(const float* canon);
    void push(const float* lat);
    // Writes the window (HIST_VALUES values) in the history layout.
    void unroll(float* hist) const;

private:
    std::vector<float> slots_;  // CTX latents, channel-major each
    int oldest_ = 0;
};

}  // namespace orvane::model_host
