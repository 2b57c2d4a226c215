/*
 * Builds and advances the step model's latent history, either by copying the whole window
 * (seed_history, shift_history) or through LatentRing, which stores latents in arrival order and
 * lays the window out only in unroll.
 */
#include "model_host/chain/latents.h"

#include <algorithm>
#include <cstring>

namespace orvane::model_host {

void seed_history(const float* canon, float* hist) {
    for (int c = 0; c < LC; ++c) {
        const float* row = canon + std::size_t(c) * PLANE;
        float* ch = hist + std::size_t(c) * CTX * PLANE;
        for (int t = 0; t < CTX; ++t) std::memcpy(ch + std::size_t(t) * PLANE, row, PLANE * sizeof(float));
    }
}

void shift_history(float* hist, const float* lat) {
    for (int c = 0; c < LC; ++c) {
        float* ch = hist + std::size_t(c) * CTX * PLANE;
        // memmove, because the source and destination steps overlap within the channel.
        std::memmove(ch, ch + PLANE, std::size_t(CTX - 1) * PLANE * sizeof(float));
        std::memcpy(ch + std::size_t(CTX - 1) * PLANE, lat + std::size_t(c) * PLANE, PLANE * sizeof(float));
    }
}

void LatentRing::seed(const float* canon) {
    for (int t = 0; t < CTX; ++t)
        std::memcpy(slots_.data() + std::size_t(t) * LATENT_VALUES, canon, LATENT_VALUES * sizeof(float));
    oldest_ = 0;
}

void LatentRing::push(const float* lat) {
    std::memcpy(slots_.data() + std::size_t(oldest_) * LATENT_VALUES, lat, LATENT_VALUES * sizeof(float));
    // oldest_ now names the slot with the oldest latent, the next one to overwrite.
    oldest_ = (oldest_ + 1) % CTX;
}

void LatentRing::unroll(float* hist) const {
    for (int c = 0; c < LC; ++c) {
        float* ch = hist + std::size_t(c) * CTX * PLANE;
        for (int t = 0; t < CTX; ++t) {
            // Step t reads slot (oldest_ + t) % CTX, so step 0 is the oldest; with oldest_ = 3,
            // step 15 reads slot 2.
            const float* slot = slots_.data() + std::size_t((oldest_ + t) % CTX) * LATENT_VALUES;
            std::memcpy(ch + std::size_t(t) * PLANE, slot + std::size_t(c) * PLANE, PLANE * sizeof(float));
        }
    }
}

}  // namespace orvane::model_host
