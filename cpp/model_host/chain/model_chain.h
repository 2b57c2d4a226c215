#pragma once
// The inference steps of the streaming pipeline as seen by the renderer: the
// audio encoder, the tokeniser, the latent step model and the two decoder
// batch sizes.  The LiteRT implementation lives in the bindings layer; tests
// drive the renderer with a plain C++ chain.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model_host/chain/constants.h"

namespace orvane::model_host {

inline constexpr std::size_t LATENT_VALUES = std::size_t(LC) * PLANE;            // 74,880
inline constexpr std::size_t HIST_VALUES = std::size_t(LC) * CTX * PLANE;        // 1,198,080
inline constexpr int TOK_ROWS = 14;                                               // blocks per tokeniser call
inline constexpr std::size_t TOKEN_BLOCK_VALUES = std::size_t(NA) * CA;           // 6,144
inline constexpr std::size_t TOKEN_VALUES = TOK_ROWS * TOKEN_BLOCK_VALUES;        // 86,016
inline constexpr int DEC_CHANNELS = 36;                                           // planes of a decoder input
inline constexpr std::size_t DEC_INPUT_VALUES = std::size_t(DEC_CHANNELS) * PLANE; // 168,480

// Float32 values that a model produced, kept alive by `owner` (a model
// output may live in memory that the model runtime owns).  `data` may be
// written by whoever holds the block.
struct FloatBlock {
    float* data = nullptr;
    std::size_t size = 0;
    std::vector<std::int64_t> shape;
    std::shared_ptr<void> owner;
};

// Throws std::runtime_error unless `out` holds the images of a decoder batch
// of `size` inputs (at least size * FRAME_VALUES values).
void expect_dec_output(const FloatBlock& out, int size);

class ModelChain {
public:
    virtual ~ModelChain() = default;

    // TEMPO_SAMPLES compressed samples -> encoder features (any shape).
    virtual FloatBlock run_enc(const float* tempo) = 0;
    // Encoder features -> TOK_ROWS token blocks (TOKEN_VALUES values).
    virtual FloatBlock run_tok(const FloatBlock& feats) = 0;
    // History (HIST_VALUES, layout 1 x LC x CTX x LH x LW) and one token block
    // (TOKEN_BLOCK_VALUES) -> the next latent (LATENT_VALUES).
    virtual FloatBlock run_step(const float* hist, const float* atok) = 0;
    // Exactly 16 (8) decoder inputs of DEC_INPUT_VALUES each -> 16 (8) images
    // of FRAME_VALUES each, in writable memory.
    virtual FloatBlock run_dec16(const float* xs) = 0;
    virtual FloatBlock run_dec8(const float* xs) = 0;

    // One decoder batch in place, for a caller that consumes each batch's
    // images before the next: write `size` (16 or 8) inputs of
    // DEC_INPUT_VALUES at dec_input(size), then dec_run(size) decodes them and
    // returns their images (FRAME_VALUES each), readable until the next call
    // on the chain.  An implementation may hand out the model runtime's own
    // tensor memory, so that nothing is copied on the way; these defaults go
    // through run_dec16 / run_dec8 with a buffer of their own.
    virtual float* dec_input(int size);
    virtual const float* dec_run(int size);

    // One step in place, for a caller that keeps its history in a form of
    // its own: write the history (HIST_VALUES, the layout run_step reads) at
    // step_input(), then step_run(atok) runs the step model on it and the
    // token block `atok` and returns the latent.  The defaults go through
    // run_step with a buffer of their own.
    virtual float* step_input();
    virtual FloatBlock step_run(const float* atok);

    // The identity's canon latent, LC rows of PLANE values.
    const std::vector<float>& canon() const { return canon_; }

protected:
    // Throws std::invalid_argument unless `canon` holds LATENT_VALUES values.
    void set_canon(std::vector<float> canon);

private:
    std::vector<float> canon_;
    std::vector<float> dec_in_;
    std::vector<float> step_in_;
    FloatBlock dec_out_;
};

}  // namespace orvane::model_host
