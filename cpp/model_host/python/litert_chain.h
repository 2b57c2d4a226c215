#pragma once
// The model chain over LiteRT interpreters, reached through LiteRT's Python
// API.  Every model call takes the GIL for itself, so the renderer can run its
// own work with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>

#include "model_host/model_chain.h"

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

    // The Python surface, on arrays as given (no element type converted).
    nb::object py_run_enc(nb::handle tempo);
    nb::object py_run_tok(nb::handle feats);
    nb::object py_run_step(nb::handle hist, nb::handle atok);
    nb::object py_new_hist();
    nb::list py_run_dec_frames(nb::handle xs, int n);
    nb::object py_run_dec_batch(nb::handle xs, int n);

    nb::list its;
    nb::object enc, tok, step, dec16, dec8;
    std::string hist_key, atok_key;

private:
    FloatBlock decode(nb::handle runner, const float* xs, int batch);
};

// Moves history `h` (float32 (1, 16, 16, 90, 52), in place) on by one step
// with latent `lat` as the newest.
void py_shift_hist(nb::handle h, nb::handle lat);

// (decoder inputs as float32 (n, 36, 90, 52), n) for the first `blk` latents.
nb::tuple py_build_dec_inputs(nb::handle lats, int blk, nb::handle prev_lat);

}  // namespace orvane::model_host::py
