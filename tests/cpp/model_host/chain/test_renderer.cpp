/*
 * Tests Renderer's chunk schedule against FakeChain, a ModelChain of plain arithmetic whose
 * outputs reveal which token row, history and latents each model call received. Audio enters
 * through feed; ready_chunks renders every chunk whose need() is met and returns its FrameRecords,
 * flush_chunks pads with zeros to render what remains, and reset starts a new stream. From the
 * asserted numbers, chunk 0 needs 25,600 samples and gives records 3..24. Each later chunk needs
 * 25,600 more than the one before, starting at 44,000, and gives 32 records. Window bounds,
 * block-size independence, rollback after failure and what reset keeps are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "model_host/chain/renderer.h"

using namespace orvane::model_host;

namespace {

// A chain of plain arithmetic that records what it was asked:
//   enc   features = the compressed samples
//   tok   block r filled with 10 * mean(features[r * 2514, +2514))
//   step  latent value 0 = 0.5 + block value, value 1 = the latent's serial
//         number in the stream (1, 2, ...); it also notes the token row used
//         and the newest history value it saw
//   dec   image b: R plane = input value 0 (the latent's audio term),
//         G = 0.01 * serial of the previous latent, B = 0.25 * sub-frame
class FakeChain : public ModelChain {
public:
    struct Step {
        std::ptrdiff_t row;
        float newest;
    };
    // Describes one decoder slot that carried a sub-frame marker: the serials of its latent and of
    // the previous latent, and the marked sub-frame.
    struct DecIn {
        int lat, prev, sub;
    };

    // Every canon value is canon_value, so a test can spot where the renderer starts from the
    // canon latent.
    explicit FakeChain(float canon_value = 0.25f) { set_canon(std::vector<float>(LATENT_VALUES, canon_value)); }

    std::vector<Step> steps;
    std::vector<DecIn> dec_inputs;
    int calls16 = 0, calls8 = 0, serial = 0;
    std::vector<float> tempo_seen;  // first compressed sample of every chunk

    FloatBlock run_enc(const float* tempo) override {
        tempo_seen.push_back(tempo[0]);
        return make(std::vector<float>(tempo, tempo + TEMPO_SAMPLES), {1, TEMPO_SAMPLES});
    }
    FloatBlock run_tok(const FloatBlock& feats) override {
        std::vector<float> t(TOKEN_VALUES);
        const std::size_t span = feats.size / TOK_ROWS;
        for (int r = 0; r < TOK_ROWS; ++r) {
            double s = 0;
            for (std::size_t i = 0; i < span; ++i) s += feats.data[r * span + i];
            std::fill_n(t.begin() + r * TOKEN_BLOCK_VALUES, TOKEN_BLOCK_VALUES, float(10.0 * s / double(span)));
        }
        // Kept so that run_step can turn its token pointer into a row number; the vector moved
        // into make keeps the same storage, so the pointer stays valid while the block lives.
        last_tok_ = t.data();
        return make(std::move(t), {TOK_ROWS, NA, CA});
    }
    FloatBlock run_step(const float* hist, const float* atok) override {
        // The row is the token pointer's distance from the start of the last token output, counted
        // in whole blocks; hist's newest context plane begins at (CTX - 1) * PLANE.
        steps.push_back({(atok - last_tok_) / std::ptrdiff_t(TOKEN_BLOCK_VALUES), hist[(CTX - 1) * PLANE]});
        std::vector<float> l(LATENT_VALUES, 0.0f);
        l[0] = 0.5f + atok[0];
        l[1] = float(++serial);
        return make(std::move(l), {LC, LH, LW});
    }
    FloatBlock run_dec16(const float* xs) override { ++calls16; return dec(xs, 16); }
    FloatBlock run_dec8(const float* xs) override { ++calls8; return dec(xs, 8); }

    void new_stream() { serial = 0; }

private:
    const float* last_tok_ = nullptr;

    // The block's data pointer stays valid for as long as the shared_ptr stored with it does.
    static FloatBlock make(std::vector<float> v, std::vector<std::int64_t> shape) {
        auto p = std::make_shared<std::vector<float>>(std::move(v));
        return {p->data(), p->size(), std::move(shape), p};
    }
    FloatBlock dec(const float* xs, int b) {
        auto buf = std::make_shared<std::vector<float>>(std::size_t(b) * FRAME_VALUES);
        for (int i = 0; i < b; ++i) {
            const float* x = xs + std::size_t(i) * DEC_INPUT_VALUES;
            int sub = -1;
            // Input layout: the current latent, then the previous latent, then four sub-frame
            // planes with one of them set to 1.0. When none is set, sub stays -1, nothing is
            // recorded and the B plane is 0.
            for (int p = 0; p < 4; ++p)
                if (x[2 * LATENT_VALUES + std::size_t(p) * PLANE] == 1.0f) sub = p;
            if (sub >= 0) dec_inputs.push_back({int(x[1]), int(x[LATENT_VALUES + 1]), sub});
            float* img = buf->data() + std::size_t(i) * FRAME_VALUES;
            std::fill_n(img, FRAME_PIXELS, x[0]);
            std::fill_n(img + FRAME_PIXELS, FRAME_PIXELS, 0.01f * x[LATENT_VALUES + 1]);
            std::fill_n(img + 2 * FRAME_PIXELS, FRAME_PIXELS, 0.25f * float(std::max(sub, 0)));
        }
        return {buf->data(), buf->size(), {b, 3, FH, FW}, buf};
    }
};

// Seeded normal noise, so every call with the same seed returns the same samples.
std::vector<float> speech(std::size_t n, unsigned seed = 7) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

std::vector<std::int64_t> indices(const std::vector<FrameRecord>& r) {
    std::vector<std::int64_t> out;
    for (auto& x : r) out.push_back(x.index);
    return out;
}

// Inclusive at both ends: range(3, 24) has 22 values.
std::vector<std::int64_t> range(std::int64_t lo, std::int64_t hi) {
    std::vector<std::int64_t> v(std::size_t(hi - lo + 1));
    std::iota(v.begin(), v.end(), lo);
    return v;
}

struct Rig {
    FakeChain chain;
    // Each test builds a fresh Rig, so the fake's counters, steps and serials start empty.
    Renderer r{chain, nullptr, 1};
    void feed(const std::vector<float>& a, std::size_t lo, std::size_t hi) { r.feed(a.data() + lo, hi - lo); }
};

}  // namespace

TEST(RendererSchedule, NeedAndWindowStart) {
    // After chunk 0, need grows by 25,600 per chunk: 44,000 + 9 * 25,600 = 274,400 for chunk 10.
    const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
        {0, 25600}, {1, 44000}, {2, 69600}, {3, 95200}, {10, 274400}};
    for (auto [ci, need] : want) EXPECT_EQ(Renderer::need(ci), need) << ci;
    // The windows of chunks 0 and 1 both start at 0; from chunk 1 on, window_start(k) is (k - 1) *
    // 25,600.
    EXPECT_EQ(Renderer::window_start(0), 0);
    EXPECT_EQ(Renderer::window_start(1), 0);
    EXPECT_EQ(Renderer::window_start(2), 25600);
    EXPECT_EQ(Renderer::window_start(5), 4 * 25600);
}

TEST(RendererSchedule, FirstChunkThenSteadyChunks) {
    Rig g;
    auto a = speech(69600);
    // This is one sample short of need(0), so nothing renders and rtf has no chunk to average.
    g.feed(a, 0, 25599);
    EXPECT_TRUE(g.r.ready_chunks().empty());
    EXPECT_FALSE(g.r.rtf().has_value());

    g.feed(a, 25599, 25600);
    auto c0 = g.r.ready_chunks();
    // Chunk 0 gives 22 records, of which records 0 and 1 share image 0; it made one 16-image and
    // one 8-image decoder call.
    ASSERT_EQ(indices(c0), range(3, 24));
    // The first image twice, as one shared frame.
    EXPECT_EQ(c0[0].row, 0u);
    EXPECT_EQ(c0[1].row, 0u);
    EXPECT_FALSE(c0[0].repeat);
    EXPECT_TRUE(c0[1].repeat);
    EXPECT_EQ(c0[2].row, 1u);
    EXPECT_EQ(c0.back().row, 20u);
    EXPECT_EQ(g.chain.calls16, 1);
    EXPECT_EQ(g.chain.calls8, 1);

    g.feed(a, 25600, 43999);
    EXPECT_TRUE(g.r.ready_chunks().empty());
    g.feed(a, 43999, 44000);
    // Chunk 1 gives 32 records, indices 25..56, from two 16-image decoder calls.
    EXPECT_EQ(indices(g.r.ready_chunks()), range(25, 56));
    EXPECT_EQ(g.chain.calls16, 3);
    EXPECT_EQ(g.chain.calls8, 1);

    g.feed(a, 44000, 69600);
    EXPECT_EQ(indices(g.r.ready_chunks()), range(57, 88));
    EXPECT_EQ(g.r.c_n(), 3);
    ASSERT_TRUE(g.r.rtf().has_value());
    // rtf is the mean wall time per chunk divided by 1.6.
    EXPECT_NEAR(*g.r.rtf(), g.r.c_wall() / 3 / 1.6, 1e-12);
    // After chunk k >= 1 everything before k * 25,600 is gone.
    EXPECT_EQ(g.r.buf_base(), 2 * 25600);
}

TEST(RendererSchedule, TokenRowsHistoryAndLatentLinks) {
    Rig g;
    auto a = speech(69600);
    g.feed(a, 0, 69600);
    ASSERT_EQ(g.r.ready_chunks().size(), 22u + 32 + 32);
    ASSERT_EQ(g.chain.steps.size(), 6u + 8 + 8);
    // Chunk 0 uses token rows 0..5, and every later chunk steps through rows 6..13.
    for (int j = 0; j < 6; ++j) EXPECT_EQ(g.chain.steps[j].row, j);
    for (int j = 6; j < 22; ++j) EXPECT_EQ(g.chain.steps[j].row, 6 + (j - 6) % 8);
    // The first step sees the canon latent; each later one the latent before.
    EXPECT_EQ(g.chain.steps[0].newest, 0.25f);
    // Decoder inputs: the stream's first latent gives sub-frame 3 only, and
    // each chunk's first latent links to the previous chunk's last.
    auto& d = g.chain.dec_inputs;
    // Chunk 0 decodes 21 marked inputs: latent 1's sub-frame 3, then four sub-frames for each of
    // latents 2..6. Later chunks decode 8 * 4 = 32 each.
    ASSERT_EQ(d.size(), 21u + 32 + 32);
    EXPECT_EQ(d[0].lat, 1);
    EXPECT_EQ(d[0].prev, 1);
    EXPECT_EQ(d[0].sub, 3);
    EXPECT_EQ(d[1].lat, 2);
    EXPECT_EQ(d[1].prev, 1);
    EXPECT_EQ(d[1].sub, 0);
    // Input 21 starts chunk 1: latent 7 follows the 6 latents of chunk 0 and links back to latent
    // 6.
    EXPECT_EQ(d[21].lat, 7);
    EXPECT_EQ(d[21].prev, 6);
    EXPECT_EQ(d[21].sub, 0);
    // Input 53 = 21 + 32 starts chunk 2, with latent 6 + 8 + 1 = 15.
    EXPECT_EQ(d[53].lat, 15);
    EXPECT_EQ(d[53].prev, 14);
}

TEST(RendererSchedule, RecordPixelsCarryTheDecodedImages) {
    Rig g;
    auto a = speech(25600);
    g.feed(a, 0, 25600);
    auto recs = g.r.ready_chunks();
    ASSERT_EQ(recs.size(), 22u);
    // Record 5 (index 8) is decoder input 4: latent 2, sub-frame 3.
    const std::uint8_t* px = recs[5].data();
    // Expected bytes are value * 255 truncated: 2.55 gives 2 and 191.25 gives 191.
    EXPECT_EQ(px[1], std::uint8_t(0.01f * 1.0f * 255.0f));  // G: previous latent serial 1
    EXPECT_EQ(px[2], std::uint8_t(0.75f * 255.0f));           // B: sub-frame 3
    // Each plane is uniform, so the last pixel's B byte equals the first pixel's.
    EXPECT_EQ(px[FRAME_BYTES - 1], px[2]);
    EXPECT_EQ(recs[0].data(), recs[1].data());
}

namespace {

struct Rendered {
    std::vector<std::int64_t> idx;
    std::vector<std::vector<std::uint8_t>> px;
};

// Renders a in the given block sizes and keeps each record's index with its first and last 64
// bytes, which is enough to compare runs cheaply.
Rendered render_in_blocks(const std::vector<float>& a, const std::vector<std::size_t>& blocks) {
    Rig g;
    Rendered out;
    std::size_t pos = 0;
    for (std::size_t b : blocks) {
        g.feed(a, pos, pos + b);
        pos += b;
        for (auto& rec : g.r.ready_chunks()) {
            out.idx.push_back(rec.index);
            out.px.emplace_back(rec.data(), rec.data() + 64);
            out.px.back().insert(out.px.back().end(), rec.data() + FRAME_BYTES - 64, rec.data() + FRAME_BYTES);
        }
    }
    return out;
}

}  // namespace

TEST(RendererSchedule, RecordsDependOnlyOnTheTotalFed) {
    auto a = speech(120800, 11);
    const Rendered one = render_in_blocks(a, {a.size()});
    ASSERT_EQ(one.idx, range(3, 152));  // chunks 0..4: need(4) is exactly 120,800
    std::vector<std::size_t> by800(a.size() / 800, 800);
    std::vector<std::size_t> ragged;
    std::mt19937 rng(3);
    for (std::size_t left = a.size(); left;) {
        // Blocks hold 0 to 29,999 samples, and the last one is trimmed to what is left.
        std::size_t b = std::min<std::size_t>(left, rng() % 30000);
        ragged.push_back(b);  // zero-length blocks included
        left -= b;
    }
    for (const auto* blocks : {&by800, &ragged}) {
        const Rendered other = render_in_blocks(a, *blocks);
        EXPECT_EQ(other.idx, one.idx);
        EXPECT_TRUE(other.px == one.px);
    }
    // The audio matters: other audio gives other pixels.
    auto b = speech(120800, 12);
    EXPECT_FALSE(render_in_blocks(b, {b.size()}).px == one.px);
}

TEST(RendererWindow, OffsetsBoundsAndConsumedContext) {
    Rig g;
    std::vector<float> ramp(70000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    g.feed(ramp, 0, 30000);
    std::vector<float> w(WIN_SAMPLES);
    g.r.window(0, w.data());  // bounded by 25,600 even with more fed
    EXPECT_EQ(w[25599], 25599.0f);
    EXPECT_EQ(w[25600], 0.0f);
    g.r.window(1, w.data());  // bounded by what was fed
    EXPECT_EQ(w[29999], 29999.0f);
    EXPECT_EQ(w[30000], 0.0f);
    // Window 2 starts at 25,600, so w[i] holds sample 25,600 + i up to the last fed sample,
    // 29,999. That is 4,400 samples, with zeros after them.
    g.r.window(2, w.data());
    EXPECT_EQ(w[0], 25600.0f);
    EXPECT_EQ(w[4399], 29999.0f);
    EXPECT_EQ(w[4400], 0.0f);
    g.r.window(3, w.data());  // starts beyond the fed audio: all zeros
    EXPECT_EQ(*std::max_element(w.begin(), w.end()), 0.0f);

    g.feed(ramp, 30000, 70000);
    // After chunk 2 the buffer's base is 51,200, which is past window 2's start of 25,600.
    ASSERT_EQ(g.r.ready_chunks().size(), 22u + 32 + 32);  // chunks 0, 1, 2
    EXPECT_THROW(
        {
            try {
                g.r.window(2, w.data());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "consumed audio context requested");
                throw;
            }
        },
        std::runtime_error);
}

TEST(RendererFlush, ChunkCountFollowsTheFedAudio) {
    // fed samples -> chunks rendered in all after a flush
    const std::vector<std::pair<std::size_t, std::int64_t>> cases = {
        {0, 1}, {1, 1}, {16800, 1}, {16801, 2}, {25600, 2}, {42400, 2}, {42401, 3}, {44000, 3}, {68000, 3}, {68001, 4}};
    auto a = speech(70000);
    for (auto [fed, chunks] : cases) {
        Rig g;
        g.feed(a, 0, fed);
        auto ready = g.r.ready_chunks();
        auto flushed = g.r.flush_chunks();
        EXPECT_EQ(g.r.ci(), chunks) << fed;
        // Chunk c's last index is 32 * (c + 1) - 8, so after `chunks` chunks the last index is 24,
        // 56, 88 or 120.
        const std::int64_t last = 32 * chunks - 8;
        std::vector<FrameRecord> all = ready;
        all.insert(all.end(), flushed.begin(), flushed.end());
        EXPECT_EQ(indices(all), range(3, last)) << fed;
        EXPECT_TRUE(g.r.flush_chunks().empty()) << fed;  // a second flush renders nothing
    }
}

TEST(RendererFlush, SilenceFillsAndTheStreamGoesOn) {
    Rig g;
    auto a = speech(95200);
    // Nothing fed: chunk 0 from an all-zero window.
    auto f0 = g.r.flush_chunks();
    EXPECT_EQ(indices(f0), range(3, 24));
    EXPECT_EQ(g.chain.tempo_seen.back(), 0.0f);

    Rig h;
    h.feed(a, 0, 44000);
    EXPECT_EQ(indices(h.r.ready_chunks()), range(3, 56));
    EXPECT_EQ(indices(h.r.flush_chunks()), range(57, 88));  // chunk 2: samples 25,600..43,999 then zeros
    EXPECT_EQ(h.r.ci(), 3);
    // After the flush the stream continues, and chunk 3 still waits for need(3) = 95,200 samples.
    h.feed(a, 44000, 95199);
    EXPECT_TRUE(h.r.ready_chunks().empty());
    h.feed(a, 95199, 95200);
    EXPECT_EQ(indices(h.r.ready_chunks()), range(89, 120));  // chunk 3, window from 51,200
    EXPECT_EQ(h.r.buf_base(), 3 * 25600);
}

TEST(RendererReset, StartsAFreshStreamAndKeepsOldRecords) {
    Rig g;
    auto a = speech(44000);
    g.feed(a, 0, 44000);
    auto before = g.r.ready_chunks();
    ASSERT_EQ(before.size(), 54u);
    std::vector<std::uint8_t> copy(before[30].data(), before[30].data() + FRAME_BYTES);
    const std::uint8_t* where = before[30].data();

    // reset restarts the renderer, while new_stream restarts only the fake's latent serials, so
    // the second stream's serials start at 1 again.
    g.r.reset();
    g.chain.new_stream();
    EXPECT_EQ(g.r.ci(), 0);
    // Frame indices restart at 3, as they do for a new stream.
    EXPECT_EQ(g.r.px_frame(), 3);
    EXPECT_EQ(g.r.fed_samples(), 0);
    EXPECT_EQ(g.r.c_n(), 0);
    EXPECT_FALSE(g.r.rtf().has_value());
    // The newest history value is the canon's again.
    EXPECT_EQ(g.r.hist()[(CTX - 1) * PLANE], 0.25f);

    auto b = speech(44000, 99);
    g.feed(b, 0, 44000);
    auto after = g.r.ready_chunks();
    EXPECT_EQ(indices(after), range(3, 56));
    EXPECT_EQ(g.chain.steps[14].newest, 0.25f);  // the new stream's first step sees the canon again
    EXPECT_EQ(g.chain.dec_inputs[53].sub, 3);    // and its first latent gives sub-frame 3 only
    // Records returned before the reset keep both their pixel address and their bytes after the
    // new stream renders.
    EXPECT_EQ(before[30].data(), where);
    EXPECT_EQ(0, std::memcmp(before[30].data(), copy.data(), FRAME_BYTES));
}

TEST(RendererFeed, EmptyBlockChangesNothing) {
    Rig g;
    // A zero-length block with a null pointer is accepted.
    g.r.feed(nullptr, 0);
    EXPECT_EQ(g.r.fed_samples(), 0);
    EXPECT_TRUE(g.r.ready_chunks().empty());
}

namespace {

// Throws from the 16-image decoder while fail is set; chunk 0 makes one such call.
class FailingDecoder : public FakeChain {
public:
    bool fail = true;
    FloatBlock run_dec16(const float* xs) override {
        if (fail) throw std::runtime_error("decoder broke");
        return FakeChain::run_dec16(xs);
    }
};

}  // namespace

TEST(RendererFailure, FailedChunkLeavesScheduleAndBufferAsTheyWere) {
    FailingDecoder chain;
    Renderer r(chain, nullptr, 1);
    auto a = speech(25600);
    r.feed(a.data(), a.size());
    // The decoder throws inside chunk 0, and none of ci, c_n or the fed samples move, so once the
    // decoder works the same call renders chunk 0's 22 records.
    EXPECT_THROW(r.ready_chunks(), std::runtime_error);
    EXPECT_EQ(r.ci(), 0);
    EXPECT_EQ(r.c_n(), 0);
    EXPECT_EQ(r.fed_samples(), 25600);
    chain.fail = false;
    EXPECT_EQ(r.ready_chunks().size(), 22u);
}
