#pragma once
// Decoder inputs of a chunk and their decoding in fixed batches.  A latent
// stands for four video frames (sub-frames 0..3); each sub-frame is decoded
// from the latent, the latent before it and a one-hot code of the sub-frame.
#include <cstddef>
#include <functional>
#include <vector>

#include "model_host/chain/model_chain.h"

namespace orvane::model_host {

// Number of decoder inputs for `blk` latents: 4 per latent, less 3 at the
// start of a stream (no previous latent), whose first latent gives only its
// last sub-frame.
int dec_input_count(int blk, bool has_prev);

// Writes dec_input_count(blk, prev != nullptr) inputs of DEC_INPUT_VALUES
// each to `out`, latent by latent and by ascending sub-frame: planes 0..15
// the latent, 16..31 the previous latent (`prev`, or the first latent itself
// at the start of a stream), plane 32 + p all ones for sub-frame p, the
// other code planes zero.
void build_dec_inputs(const float* const* lats, int blk, const float* prev, float* out);
// The same inputs from index `first` on, `count` of them, written to `out`.
void build_dec_inputs(const float* const* lats, int blk, const float* prev, int first, int count, float* out);

// One decoder call: inputs [done, done + take) go to a batch of `size`
// (16 or 8); the batch is padded with zero inputs when take < size.
struct DecBatch {
    int done;
    int take;
    int size;
};
// Batches of 16 while more than 8 inputs remain, then one batch of 8.
std::vector<DecBatch> plan_dec_batches(int n);

// Decoded images of a chunk: images[k] points at FRAME_VALUES writable
// floats inside one of `batches`, which keep them alive.
struct DecodedImages {
    std::vector<float*> images;
    std::vector<FloatBlock> batches;
};

// Decodes the first `n` inputs of `xs` with the chain's dec16/dec8 models.
// Full batches are handed over in place; a padded batch is copied.
DecodedImages run_dec_frames(ModelChain& chain, const float* xs, int n);

// Decodes the inputs of `blk` latents (as build_dec_inputs lays them out) in
// the batches of plan_dec_batches, building each batch straight into the
// chain's batch input (ModelChain::dec_input).  Each batch's images go to
// take(images, first, count) before the next batch runs: they may live in
// memory that the next decoder call reuses.
void decode_latents(ModelChain& chain, const float* const* lats, int blk, const float* prev,
                    const std::function<void(const float* images, int first, int count)>& take);

}  // namespace orvane::model_host
