#pragma once
// The streaming driver: fed float PCM becomes numbered frame records, rendered
// in chunks of latents on a fixed schedule.  A stream's first chunk (6
// latents, 22 records) comes once 25,600 samples have been fed, its second (8
// latents, 32 records) once 44,000 have, and every later one after each
// further 25,600.  Frame indices start at 3 and the first image of a stream
// is handed out twice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model_host/chain/color.h"
#include "model_host/chain/latents.h"
#include "model_host/chain/model_chain.h"
#include "model_host/chain/pcm_buffer.h"
#include "model_host/chain/wsola.h"

namespace orvane::model_host {

// The RGB888 frames of one chunk, back to back (FRAME_BYTES each).  Written
// once, then only read: records share it for as long as any holds it.
struct ChunkPixels {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t frames = 0;
    const std::uint8_t* frame(std::size_t k) const { return bytes.get() + k * FRAME_BYTES; }
};

struct FrameRecord {
    std::int64_t index = 0;
    std::shared_ptr<const ChunkPixels> chunk;
    std::size_t row = 0;       // frame of `chunk`
    bool repeat = false;       // the same image as the record before it
    const std::uint8_t* data() const { return chunk->frame(row); }
};

class Renderer {
public:
    // `chain` must outlive the renderer; `cc` may be null.
    Renderer(ModelChain& chain, const ColorCorrect* cc, int rgb_threads);

    void reset();
    // Appends n samples read at pcm[0], pcm[stride], ...  Renders nothing.
    void feed(const float* pcm, std::size_t n, std::ptrdiff_t stride = 1);
    // Renders every chunk whose audio is complete.
    std::vector<FrameRecord> ready_chunks();
    // Renders the chunks that cover all the audio fed so far, the missing
    // audio counting as silence.  Keeps the stream going.
    std::vector<FrameRecord> flush_chunks();

    // Mean wall time of a chunk over the 1.6 s of a steady chunk; none before
    // the stream's first chunk.
    std::optional<double> rtf() const;

    // Absolute sample offset where chunk ci's window starts, and the samples
    // that must have been fed before it renders.
    static std::int64_t window_start(std::int64_t ci);
    static std::int64_t need(std::int64_t ci);
    // Chunk ci's WIN_SAMPLES window: fed audio from window_start(ci), bounded
    // by (ci + 1) * SPC and by the samples fed, zeros after.  Throws
    // std::runtime_error("consumed audio context requested") when audio it
    // needs was already discarded.
    void window(std::int64_t ci, float* out) const;
    // Renders chunk ci and returns its records.
    std::vector<FrameRecord> process_chunk(std::int64_t ci);

    std::int64_t ci() const { return ci_; }
    std::int64_t px_frame() const { return px_frame_; }
    std::int64_t fed_samples() const { return pcm_->fed(); }
    std::int64_t buf_base() const { return pcm_->base(); }
    std::int64_t c_n() const { return c_n_; }
    double c_wall() const { return c_wall_; }
    int rgb_threads() const { return rgb_threads_; }
    const SlidingPcm& pcm() const { return *pcm_; }
    // The stream's latent history, laid out as the step model reads it.
    std::vector<float> hist() const;

private:
    void trim_audio();
    // Renders the current chunk into `out`, then moves on to the next one.
    void render_next_chunk(std::vector<FrameRecord>& out);

    ModelChain& chain_;
    const ColorCorrect* cc_;
    int rgb_threads_;

    std::unique_ptr<SlidingPcm> pcm_;
    std::int64_t ci_ = 0;
    LatentRing history_;
    std::vector<float> prev_lat_;  // empty before the stream's first chunk
    std::int64_t px_frame_ = 3;
    double c_wall_ = 0.0;
    std::int64_t c_n_ = 0;

    // Working memory reused by every chunk.
    std::vector<float> window_;
    std::vector<float> tempo_;
    WsolaScratch wsola_;
};

}  // namespace orvane::model_host
