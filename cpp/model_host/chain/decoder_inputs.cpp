/*
 * Turns a chunk's latents into decoder inputs and runs them through the chain's 16- and 8-input
 * decoder models. dec_input_count sizes the work, build_dec_inputs lays out each input, and
 * plan_dec_batches splits the count into batches. run_dec_frames decodes inputs built beforehand
 * and keeps every image alive in the returned blocks. decode_latents builds each batch into the
 * chain's own input buffer and passes its images on before the next batch runs.
 */
#include "model_host/chain/decoder_inputs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::model_host {

int dec_input_count(int blk, bool has_prev) {
    if (blk <= 0) return 0;
    // Example: 2 latents with a previous latent give 8 inputs; at stream start the first latent
    // gives only sub-frame 3, so 8 - 3 = 5.
    return 4 * blk - (has_prev ? 0 : 3);
}

void build_dec_inputs(const float* const* lats, int blk, const float* prev, float* out) {
    build_dec_inputs(lats, blk, prev, 0, dec_input_count(blk, prev != nullptr), out);
}

void build_dec_inputs(const float* const* lats, int blk, const float* prev, int first, int count, float* out) {
    const std::size_t half = LATENT_VALUES;
    const int end = first + count;
    int k = 0;
    // k counts inputs in their full order; those before `first` are skipped and the loops stop at
    // first + count, so a window is written from out[0].
    for (int j = 0; j < blk && k < end; ++j) {
        const float* lat = lats[j];
        const float* before = j > 0 ? lats[j - 1] : (prev ? prev : lats[0]);
        const int sub0 = (j == 0 && !prev) ? 3 : 0;
        for (int p = sub0; p < 4 && k < end; ++p, ++k) {
            if (k < first) continue;
            float* x = out + std::size_t(k - first) * DEC_INPUT_VALUES;
            std::memcpy(x, lat, half * sizeof(float));
            std::memcpy(x + half, before, half * sizeof(float));
            float* code = x + 2 * half;
            // All four code planes are cleared before plane p is set, since `out` may still hold
            // an earlier batch.
            std::fill(code, code + 4 * std::size_t(PLANE), 0.0f);
            std::fill(code + std::size_t(p) * PLANE, code + std::size_t(p + 1) * PLANE, 1.0f);
        }
    }
}

std::vector<DecBatch> plan_dec_batches(int n) {
    std::vector<DecBatch> plan;
    for (int done = 0; done < n;) {
        const int rem = n - done;
        // Example: n = 21 gives (0,16,16) then (16,5,8); n = 12 gives one batch (0,12,16) padded
        // with four zero inputs; n <= 0 gives no batches.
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
        if (b.take != b.size) {
            padded.assign(std::size_t(b.size) * DEC_INPUT_VALUES, 0.0f);
            std::memcpy(padded.data(), batch, std::size_t(b.take) * DEC_INPUT_VALUES * sizeof(float));
            batch = padded.data();
        }
        FloatBlock res = b.size == 16 ? chain.run_dec16(batch) : chain.run_dec8(batch);
        expect_dec_output(res, b.size);
        // Only the first `take` images are real; the pointers stay valid after `res` is moved into
        // batches because the move keeps `data`.
        for (int i = 0; i < b.take; ++i) out.images.push_back(res.data + std::size_t(i) * FRAME_VALUES);
        out.batches.push_back(std::move(res));
    }
    return out;
}

void decode_latents(ModelChain& chain, const float* const* lats, int blk, const float* prev,
                    const std::function<void(const float* images, int first, int count)>& take) {
    for (const DecBatch& b : plan_dec_batches(dec_input_count(blk, prev != nullptr))) {
        float* in = chain.dec_input(b.size);
        build_dec_inputs(lats, blk, prev, b.done, b.take, in);
        // The padding slots are zeroed because dec_input may return memory that still holds an
        // earlier batch.
        std::fill(in + std::size_t(b.take) * DEC_INPUT_VALUES, in + std::size_t(b.size) * DEC_INPUT_VALUES, 0.0f);
        take(chain.dec_run(b.size), b.done, b.take);
    }
}

}  // namespace orvane::model_host
