/*
 * Default one-batch decoder and step paths of ModelChain backed by buffers the chain owns, plus
 * the size checks for the canon latent and decoder output.
 */
#include "model_host/chain/model_chain.h"

#include <stdexcept>
#include <string>

namespace orvane::model_host {

void ModelChain::set_canon(std::vector<float> canon) {
    if (canon.size() != LATENT_VALUES)
        throw std::invalid_argument("cannot reshape canon latent of " + std::to_string(canon.size()) +
                                    " values into shape (16, 4680)");
    canon_ = std::move(canon);
}

float* ModelChain::dec_input(int size) {
    // The previous batch's output is released first, so its owner is not kept alive while the next
    // inputs are written.
    dec_out_ = {};
    // Resizing keeps earlier contents, so the caller must write or zero every input slot.
    dec_in_.resize(std::size_t(size) * DEC_INPUT_VALUES);
    return dec_in_.data();
}

const float* ModelChain::dec_run(int size) {
    dec_out_ = size == 16 ? run_dec16(dec_in_.data()) : run_dec8(dec_in_.data());
    // The returned pointer lives in dec_out_ and stays readable until the next dec_input or
    // dec_run replaces it.
    expect_dec_output(dec_out_, size);
    return dec_out_.data;
}

float* ModelChain::step_input() {
    step_in_.resize(HIST_VALUES);
    return step_in_.data();
}

FloatBlock ModelChain::step_run(const float* atok) { return run_step(step_in_.data(), atok); }

void expect_dec_output(const FloatBlock& out, int size) {
    // Larger outputs pass; only a null pointer or too few values are refused.
    if (!out.data || out.size < std::size_t(size) * FRAME_VALUES)
        throw std::runtime_error("decoder output of " + std::to_string(out.size) + " values; expected " +
                                 std::to_string(std::size_t(size) * FRAME_VALUES));
}

}  // namespace orvane::model_host
