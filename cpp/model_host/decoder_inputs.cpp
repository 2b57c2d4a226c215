/*
 * Turns latents into decoder inputs and runs them through the chain's fixed-size decoders. Each
 * latent gives up to four inputs, one per phase, and the inputs are cut into batches of 8 or 16. A
 * short batch is zero-padded, and each output block is kept alongside the image pointers that
 * point into it.
 */
#include "model_host/decoder_inputs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::model_host {

int dec_input_count(int blk, bool has_prev) {
    if (blk <= 0) return 0;
    // Four inputs per latent; without prev the first latent gives only phase 3. For example, blk 2
    // without prev gives 4 * 2 - 3 = 5.
    return 4 * blk - (has_prev ? 0 : 3);
}

void build_dec_inputs(const float* const* lats, int blk, const float* prev, float* out) {
    const std::size_t half = LATENT_VALUES;
    std::size_t k = 0;
    for (int j = 0; j < blk; ++j) {
        const float* lat = lats[j];
        // The first latent pairs with prev when it is given, else with itself.
        const float* before = j > 0 ? lats[j - 1] : (prev ? prev : lats[0]);
        const int first = (j == 0 && !prev) ? 3 : 0;
        for (int p = first; p < 4; ++p, ++k) {
            float* x = out + k * DEC_INPUT_VALUES;
            std::memcpy(x, lat, half * sizeof(float));
            std::memcpy(x + half, before, half * sizeof(float));
            float* code = x + 2 * half;
            std::fill(code, code + 4 * std::size_t(PLANE), 0.0f);
            // Zero all four code planes, then fill plane p with ones, so each input carries a
            // one-hot code for its phase.
            std::fill(code + std::size_t(p) * PLANE, code + std::size_t(p + 1) * PLANE, 1.0f);
        }
    }
}

std::vector<DecBatch> plan_dec_batches(int n) {
    std::vector<DecBatch> plan;
    for (int done = 0; done < n;) {
        const int rem = n - done;
        // Batches of 16 are used while more than 8 inputs remain, else 8. For example, n 21 gives
        // (0, 16, 16) and then (16, 5, 8).
        const int size = rem > 8 ? 16 : 8;
        const int take = std::min(rem, size);
        plan.push_back({done, take, size});
        done += take;
    }
    return plan;
}

DecodedImages run_dec_frames(ModelChain& chain, const float* xs, int n) {
    DecodedImages out;
    out.images.reserve(std::size_t(std::max(n, 0)));
    std::vector<float> padded;
    for (const DecBatch& b : plan_dec_batches(n)) {
        const float* batch = xs + std::size_t(b.done) * DEC_INPUT_VALUES;
        // Only the last batch can be short; it is copied into zeros of the full batch size.
        if (b.take != b.size) {
            padded.assign(std::size_t(b.size) * DEC_INPUT_VALUES, 0.0f);
            std::memcpy(padded.data(), batch, std::size_t(b.take) * DEC_INPUT_VALUES * sizeof(float));
            batch = padded.data();
        }
        FloatBlock res = b.size == 16 ? chain.run_dec16(batch) : chain.run_dec8(batch);
        if (res.size < std::size_t(b.size) * FRAME_VALUES || !res.data)
            throw std::runtime_error("decoder output of " + std::to_string(res.size) + " values; expected " +
                                     std::to_string(std::size_t(b.size) * FRAME_VALUES));
        // Padded rows are never handed out, and res is stored in out.batches next to the pointers
        // into its data.
        for (int i = 0; i < b.take; ++i) out.images.push_back(res.data + std::size_t(i) * FRAME_VALUES);
        out.batches.push_back(std::move(res));
    }
    return out;
}

}  // namespace orvane::model_host
