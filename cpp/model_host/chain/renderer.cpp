/*
 * Turns fed PCM into frame records, one chunk at a time. feed appends to a SlidingPcm.
 * ready_chunks renders each chunk whose audio is complete, and flush_chunks renders the rest with
 * missing audio as zeros. Each chunk windows the audio, WSOLA-compresses and scales it, runs the
 * encoder and tokeniser, steps the latent history once per latent, and decodes the latents
 * straight to RGB888. After a chunk, ci_ advances and audio before the next window is discarded,
 * so only the current chunk or later ones can be windowed. reset starts a new stream.
 */
#include "model_host/chain/renderer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "model_host/chain/decoder_inputs.h"
#include "model_host/chain/latents.h"
#include "model_host/chain/rgb.h"

namespace orvane::model_host {

namespace {

constexpr float kEncoderGain = 3.0f;
constexpr int kSteadyRowBase = 6;  // first token row of every chunk after the first
constexpr std::int64_t kFirstIndex = 3;

// The steady clock only moves forward, so differences of these readings give elapsed wall time for
// rtf.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Renderer::Renderer(ModelChain& chain, const ColorCorrect* cc, int rgb_threads)
    : chain_(chain), cc_(cc), rgb_threads_(std::max(1, rgb_threads)) {
    window_.resize(WIN_SAMPLES);
    tempo_.resize(TEMPO_SAMPLES);
    reset();
}

void Renderer::reset() {
    pcm_ = std::make_unique<SlidingPcm>();
    ci_ = 0;
    history_.seed(chain_.canon().data());
    prev_lat_.clear();
    px_frame_ = kFirstIndex;
    c_wall_ = 0.0;
    c_n_ = 0;
}

void Renderer::feed(const float* pcm, std::size_t n, std::ptrdiff_t stride) { pcm_->append(pcm, n, stride); }

// Chunks 0 and 1 both start at sample 0; from chunk 2 on, each window starts STEADY_PX * SPF
// samples after the one before.
std::int64_t Renderer::window_start(std::int64_t ci) { return ci <= 1 ? 0 : (ci - 1) * STEADY_PX * SPF; }

std::int64_t Renderer::need(std::int64_t ci) {
    // The smaller of the window's end and the end of the chunk's own span, so a chunk never waits
    // for audio it will not read.
    return std::min(window_start(ci) + WIN_SAMPLES, (ci + 1) * std::int64_t(SPC));
}

void Renderer::window(std::int64_t ci, float* out) const {
    std::fill(out, out + WIN_SAMPLES, 0.0f);
    const std::int64_t s0 = window_start(ci);
    // Bounding by fed() lets a flush read only audio that exists; the rest stays zero from the
    // fill above.
    const std::int64_t hi = std::min({s0 + WIN_SAMPLES, (ci + 1) * std::int64_t(SPC), pcm_->fed()});
    if (hi <= s0) return;
    if (s0 < pcm_->base()) throw std::runtime_error("consumed audio context requested");
    // live_data() begins at base(), so s0 - base() indexes the live array.
    std::memcpy(out, pcm_->live_data() + (s0 - pcm_->base()), std::size_t(hi - s0) * sizeof(float));
}

std::vector<FrameRecord> Renderer::process_chunk(std::int64_t ci) {
    const double t0 = now_seconds();
    // Chunk 0 uses CHUNK0_LAT latents from token row 0; later chunks use STEADY_LAT from row
    // kSteadyRowBase.
    const int blk = ci == 0 ? CHUNK0_LAT : STEADY_LAT;
    const int row_base = ci == 0 ? 0 : kSteadyRowBase;

    window(ci, window_.data());
    wsola_compress(window_.data(), window_.size(), tempo_.data(), wsola_);
    for (float& v : tempo_) v *= kEncoderGain;

    FloatBlock feats = chain_.run_enc(tempo_.data());
    FloatBlock tok = chain_.run_tok(feats);
    if (tok.size != TOKEN_VALUES) throw std::runtime_error("tokeniser gave the wrong number of values");

    std::vector<FloatBlock> lats;
    lats.reserve(std::size_t(blk));
    std::vector<const float*> lat_ptrs;
    for (int j = 0; j < blk; ++j) {
        // The window is laid out straight into the step model's input.
        history_.unroll(chain_.step_input());
        FloatBlock lat = chain_.step_run(tok.data + std::size_t(row_base + j) * TOKEN_BLOCK_VALUES);
        if (lat.size != LATENT_VALUES) throw std::runtime_error("step model gave the wrong number of values");
        // Pushed before the next unroll, so each step sees the latent just made.
        history_.push(lat.data);
        lat_ptrs.push_back(lat.data);
        lats.push_back(std::move(lat));
    }

    const float* prev = prev_lat_.empty() ? nullptr : prev_lat_.data();
    const int n = dec_input_count(blk, prev != nullptr);
    auto chunk = std::make_shared<ChunkPixels>();
    chunk->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(n) * FRAME_BYTES);
    chunk->frames = std::size_t(n);
    // Each decoder batch is converted as soon as it is decoded: its images
    // may be the model runtime's own output memory, which the next batch
    // overwrites, and are never copied out.
    std::uint8_t* rgb = chunk->bytes.get();
    decode_latents(chain_, lat_ptrs.data(), blk, prev, [&](const float* images, int first, int count) {
        convert_chunk(images, std::size_t(count), cc_, rgb + std::size_t(first) * FRAME_BYTES, rgb_threads_);
    });
    // Copied out because the latent blocks are released when this call returns, and the next
    // chunk's decode needs this one.
    prev_lat_.assign(lat_ptrs.back(), lat_ptrs.back() + LATENT_VALUES);
    std::shared_ptr<const ChunkPixels> pixels = std::move(chunk);

    std::vector<FrameRecord> records;
    records.reserve(std::size_t(n) + PRESENT_DELAY_FRAMES);
    for (int k = 0; k < n; ++k) {
        // The stream's first image goes out 1 + PRESENT_DELAY_FRAMES times. Every copy gets its
        // own index, and all copies after the first are marked repeat.
        const int copies = (ci == 0 && k == 0) ? 1 + PRESENT_DELAY_FRAMES : 1;
        for (int c = 0; c < copies; ++c) records.push_back({px_frame_++, pixels, std::size_t(k), c > 0});
    }

    c_wall_ += now_seconds() - t0;
    c_n_ += 1;
    return records;
}

std::vector<float> Renderer::hist() const {
    std::vector<float> h(HIST_VALUES);
    history_.unroll(h.data());
    return h;
}

// Called after ci_ advances, so it keeps audio from the next chunk's window start.
void Renderer::trim_audio() { pcm_->discard_before(window_start(ci_)); }

void Renderer::render_next_chunk(std::vector<FrameRecord>& out) {
    auto recs = process_chunk(ci_);
    out.insert(out.end(), std::make_move_iterator(recs.begin()), std::make_move_iterator(recs.end()));
    ++ci_;
    trim_audio();
}

std::vector<FrameRecord> Renderer::ready_chunks() {
    std::vector<FrameRecord> out;
    while (pcm_->fed() >= need(ci_)) render_next_chunk(out);
    return out;
}

std::vector<FrameRecord> Renderer::flush_chunks() {
    const std::int64_t fed = pcm_->fed();
    // Index of the last frame that the fed audio touches. For example, fed = 100 * SPF gives 99,
    // then (99 + 43) / 32 = 4 chunks. fed = 0 gives -1 and one chunk.
    const std::int64_t end_fi = (fed + SPF - 1) / SPF - 1;
    const std::int64_t n_chunks = std::max<std::int64_t>(1, (end_fi + 12 + 31) / 32);
    std::vector<FrameRecord> out;
    while (ci_ < n_chunks) render_next_chunk(out);
    return out;
}

std::optional<double> Renderer::rtf() const {
    if (c_n_ == 0) return std::nullopt;
    // Mean seconds per chunk over the STEADY_PX / FPS seconds a steady chunk shows; below 1 is
    // faster than real time.
    return (c_wall_ / double(c_n_)) / (double(STEADY_PX) / FPS);
}

}  // namespace orvane::model_host
