#pragma once
// The model chain over LiteRT interpreters, reached through LiteRT's Python
// API.  Every model call takes the GIL for itself, so the renderer can run its
// own work with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <memory>
#include <string>

#include "litert_tensors.h"
#include "model_host/chain/model_chain.h"

namespace orvane::model_host::py {

namespace nb = nanobind;
using namespace nanobind::literals;

class LitertChain : public ModelChain {
public:
    LitertChain(nb::handle tflite_paths, nb::handle canon, nb::handle threads);
    ~LitertChain() override;

    // ModelChain, on float32 buffers (zero-copy views in, model outputs kept).
    FloatBlock run_enc(const float* tempo) override;
    FloatBlock run_tok(const FloatBlock& feats) override;
    FloatBlock run_step(const float* hist, const float* atok) override;
    FloatBlock run_dec16(const float* xs) override;
    FloatBlock run_dec8(const float* xs) override;
    float* dec_input(int size) override;
    const float* dec_run(int size) override;
    float* step_input() override;
    FloatBlock step_run(const float* atok) override;

    // The Python surface, on arrays as given (no element type converted).
    nb::object py_run_enc(nb::handle tempo);
    nb::object py_run_tok(nb::handle feats);
    nb::object py_run_step(nb::handle hist, nb::handle atok);
    nb::object py_new_hist();
    nb::list py_run_dec_frames(nb::handle xs, int n);
    nb::object py_run_dec_batch(nb::handle xs, int n);

    // Whether every signature is served in the interpreters' own memory.
    bool zero_copy() const { return t_enc_ && t_tok_ && t_step_ && t_dec16_ && t_dec8_; }

    nb::list its;
    nb::object enc, tok, step, dec16, dec8;
    std::string hist_key, atok_key;

private:
    FloatBlock decode(nb::handle runner, const float* xs, int batch);
    // The renderer's calls go through the interpreters' own tensor memory
    // when LiteRT offers it (each null otherwise, or with zero copy off
    // when the chain was built); the Python surface keeps the runners.
    std::unique_ptr<SignatureTensors> t_enc_, t_tok_, t_step_, t_dec16_, t_dec8_;
    SignatureTensors* dec_pending_ = nullptr;  // the batch dec_input prepared in place
    std::shared_ptr<void> dec_keep_;           // a converted decoder output, until the next batch
    float* step_atok_ = nullptr;               // the token block's place once step_input prepared it
};

// Whether chains built from now on take the interpreters' tensor memory
// directly (the default) or go through signature runner calls, which copy
// every input and output; the two give the same bytes.
bool litert_zero_copy();
void set_litert_zero_copy(bool on);

// Moves history `h` (float32 (1, 16, 16, 90, 52), in place) on by one step
// with latent `lat` as the newest.
void py_shift_hist(nb::handle h, nb::handle lat);

// (decoder inputs as float32 (n, 36, 90, 52), n) for the first `blk` latents.
nb::tuple py_build_dec_inputs(nb::handle lats, int blk, nb::handle prev_lat);

}  // namespace orvane::model_host::py
