/*
 * Checks the latent history and decoder-input helpers between the step model and the image
 * decoder. seed_history and shift_history keep a window of CTX latents, and LatentRing must unroll
 * to that same layout; dec_input_count and build_dec_inputs expand a chunk of latents into decoder
 * inputs, plan_dec_batches splits them into batches of 16 or 8, and run_dec_frames and
 * decode_latents run those batches through a ModelChain. DecodeOnly is a ModelChain whose decoders
 * echo each input's first value, so the tests can see which inputs reached which decoder call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model_host/chain/decoder_inputs.h"
#include "model_host/chain/latents.h"

using namespace orvane::model_host;

namespace {

// A latent whose every value in channel c is base + c.
std::vector<float> latent(float base) {
    // Each of the LC channels is one PLANE-sized block, channel 0 first.
    std::vector<float> l(LATENT_VALUES);
    for (int c = 0; c < LC; ++c) std::fill_n(l.begin() + std::size_t(c) * PLANE, PLANE, base + float(c));
    return l;
}

float hist_at(const std::vector<float>& h, int c, int t, int i = 0) {
    // The history is laid out by channel, then step, then position in the plane, so step t of
    // channel c starts at (c * CTX + t) * PLANE.
    return h[(std::size_t(c) * CTX + t) * PLANE + i];
}

}  // namespace

TEST(LatentHistory, SeedFillsEveryStepWithTheCanonRow) {
    std::vector<float> canon(LATENT_VALUES);
    // Values vary along the whole latent, so a misplaced plane would not compare equal.
    for (std::size_t i = 0; i < canon.size(); ++i) canon[i] = float(i % 9973) * 0.5f;
    std::vector<float> h(HIST_VALUES, -1.0f);
    seed_history(canon.data(), h.data());
    for (int c = 0; c < LC; ++c)
        for (int t = 0; t < CTX; ++t)
            ASSERT_EQ(0, std::memcmp(&h[(std::size_t(c) * CTX + t) * PLANE], &canon[std::size_t(c) * PLANE],
                                     PLANE * sizeof(float)));
}

TEST(LatentHistory, ShiftDropsTheOldestAndAppendsNewest) {
    std::vector<float> canon = latent(0.0f);
    std::vector<float> h(HIST_VALUES);
    seed_history(canon.data(), h.data());
    std::vector<float> l1 = latent(100.0f);
    shift_history(h.data(), l1.data());
    for (int c = 0; c < LC; ++c) {
        // After one shift the oldest seeded step is gone, steps 0..14 still hold the seed and step
        // 15, the newest, holds l1.
        EXPECT_EQ(hist_at(h, c, 0), float(c));
        EXPECT_EQ(hist_at(h, c, 14, PLANE - 1), float(c));
        EXPECT_EQ(hist_at(h, c, 15), 100.0f + c);
    }
    // After 16 more shifts the window holds exactly those latents, oldest first.
    for (int k = 1; k <= CTX; ++k) shift_history(h.data(), latent(1000.0f * k).data());
    // Step t now holds the (t + 1)th of those latents, 1000 (t + 1) + c, probed at position 7.
    for (int c = 0; c < LC; ++c)
        for (int t = 0; t < CTX; ++t) ASSERT_EQ(hist_at(h, c, t, 7), 1000.0f * (t + 1) + c);
}

TEST(LatentRing, UnrollsWhatSeedAndShiftMake) {
    std::vector<float> canon = latent(0.5f);
    std::vector<float> want(HIST_VALUES), got(HIST_VALUES, -1.0f);
    seed_history(canon.data(), want.data());
    LatentRing ring;
    ring.seed(canon.data());
    // Fewer pushes than the window, a full turn and more, then a new seed.
    for (int k = 1; k <= 2 * CTX + 3; ++k) {
        std::vector<float> l = latent(100.0f * k);
        l[LATENT_VALUES - 1] = -float(k);  // the last value of every latent apart
        shift_history(want.data(), l.data());
        ring.push(l.data());
        // Checked after 3 pushes, while part of the seed remains, after exactly one full window,
        // and after two full turns and three more.
        if (k == 3 || k == CTX || k == 2 * CTX + 3) {
            ring.unroll(got.data());
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), HIST_VALUES * sizeof(float))) << k;
        }
    }
    // A new seed must discard every pushed latent.
    ring.seed(canon.data());
    seed_history(canon.data(), want.data());
    ring.unroll(got.data());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), HIST_VALUES * sizeof(float)));
}

// A chunk of `blk` latents, latent j holding 10 (j + 1) + c in channel c,
// and, when asked, the previous chunk's last latent (-50 + c).
struct ChunkLatents {
    std::vector<std::vector<float>> lats;
    std::vector<const float*> ptrs;
    std::vector<float> prev_lat = latent(-50.0f);
    // Null for a first chunk, whose first latent then has no earlier one.
    const float* prev = nullptr;
    ChunkLatents(int blk, bool has_prev) {
        for (int j = 0; j < blk; ++j) lats.push_back(latent(10.0f * (j + 1)));
        for (auto& l : lats) ptrs.push_back(l.data());
        if (has_prev) prev = prev_lat.data();
    }
};

struct DecCase {
    int blk;
    bool prev;
    int n;
};

class DecInputs : public ::testing::TestWithParam<DecCase> {};

TEST_P(DecInputs, LayoutAndOneHotCode) {
    const DecCase dc = GetParam();
    const ChunkLatents cl(dc.blk, dc.prev);
    const auto& ptrs = cl.ptrs;
    const float* pp = cl.prev;
    // Each latent gives four inputs, one per one-hot code, except the first latent of a first
    // chunk, which gives only the code-3 input: 6 latents with no previous chunk give 1 + 5 * 4 =
    // 21.
    const int n = dec_input_count(dc.blk, dc.prev);
    ASSERT_EQ(n, dc.n);
    std::vector<float> xs(std::size_t(n) * DEC_INPUT_VALUES, -7.0f);
    build_dec_inputs(ptrs.data(), dc.blk, pp, xs.data());

    int k = 0;
    for (int j = 0; j < dc.blk; ++j) {
        // The second latent of each input is the one before it: the previous chunk's last latent
        // for j = 0, or the latent itself when there is none.
        const float* before = j > 0 ? ptrs[j - 1] : (pp ? pp : ptrs[0]);
        for (int p = (j == 0 && !pp) ? 3 : 0; p < 4; ++p, ++k) {
            const float* x = &xs[std::size_t(k) * DEC_INPUT_VALUES];
            ASSERT_EQ(0, std::memcmp(x, ptrs[j], LATENT_VALUES * sizeof(float))) << k;
            ASSERT_EQ(0, std::memcmp(x + LATENT_VALUES, before, LATENT_VALUES * sizeof(float))) << k;
            // Four one-hot planes follow the two latents; plane p is all ones and the others all
            // zeros, probed at their first and last values.
            for (int q = 0; q < 4; ++q) {
                const float* plane = x + 2 * LATENT_VALUES + std::size_t(q) * PLANE;
                const float want = q == p ? 1.0f : 0.0f;
                ASSERT_EQ(plane[0], want);
                ASSERT_EQ(plane[PLANE - 1], want);
            }
        }
    }
    EXPECT_EQ(k, n);

    // Any run of the inputs on its own is the same run of the whole.
    for (int first = 0; first < n; first += 5) {
        // Windows of up to seven inputs start every fifth input, so they overlap and cross latent
        // boundaries; the ranged overload must fill each exactly as the whole build does.
        const int count = std::min(7, n - first);
        std::vector<float> part(std::size_t(count) * DEC_INPUT_VALUES, -7.0f);
        build_dec_inputs(ptrs.data(), dc.blk, pp, first, count, part.data());
        ASSERT_EQ(0, std::memcmp(part.data(), &xs[std::size_t(first) * DEC_INPUT_VALUES], part.size() * sizeof(float)))
            << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, DecInputs,
                         ::testing::Values(DecCase{6, false, 21}, DecCase{8, true, 32}, DecCase{0, false, 0},
                                           DecCase{1, false, 1}, DecCase{1, true, 4}),
                         [](const auto& info) {
                             return "blocks" + std::to_string(info.param.blk) + (info.param.prev ? "_after_a_chunk" : "_first");
                         });

TEST(DecBatches, SixteensWhileMoreThanEightRemainThenOneEight) {
    struct Case {
        int n;
        std::vector<DecBatch> want;
    };
    // Each batch is done (inputs before it), take (real inputs in it) and size (the model batch it
    // runs at): 25 inputs give 16 at size 16, leaving 9, more than 8, so a second batch of 16
    // takes them; 24 leave 8, which fit a batch of 8.
    const std::vector<Case> cases = {
        {0, {}},
        {21, {{0, 16, 16}, {16, 5, 8}}},
        {32, {{0, 16, 16}, {16, 16, 16}}},
        {9, {{0, 9, 16}}},
        {8, {{0, 8, 8}}},
        {1, {{0, 1, 8}}},
        {24, {{0, 16, 16}, {16, 8, 8}}},
        {25, {{0, 16, 16}, {16, 9, 16}}},
    };
    for (const Case& c : cases) {
        auto got = plan_dec_batches(c.n);
        ASSERT_EQ(got.size(), c.want.size()) << c.n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].done, c.want[i].done) << c.n;
            EXPECT_EQ(got[i].take, c.want[i].take) << c.n;
            EXPECT_EQ(got[i].size, c.want[i].size) << c.n;
        }
    }
}

namespace {

// Decoders whose image b is filled with the first value of input b, counting
// calls; everything else is unused here.
class DecodeOnly : public ModelChain {
public:
    int calls16 = 0, calls8 = 0;
    std::vector<float> seen_first;  // first value of every input handed over
    FloatBlock run_enc(const float*) override { return {}; }
    FloatBlock run_tok(const FloatBlock&) override { return {}; }
    FloatBlock run_step(const float*, const float*) override { return {}; }
    FloatBlock run_dec16(const float* xs) override { ++calls16; return dec(xs, 16); }
    FloatBlock run_dec8(const float* xs) override { ++calls8; return dec(xs, 8); }

private:
    // Fills image i with the first value of input i and records that value; the FloatBlock also
    // holds the shared buffer, which keeps the data alive after this call returns.
    FloatBlock dec(const float* xs, int b) {
        auto buf = std::make_shared<std::vector<float>>(std::size_t(b) * FRAME_VALUES);
        for (int i = 0; i < b; ++i) {
            const float v = xs[std::size_t(i) * DEC_INPUT_VALUES];
            seen_first.push_back(v);
            std::fill_n(buf->begin() + std::size_t(i) * FRAME_VALUES, FRAME_VALUES, v);
        }
        return {buf->data(), buf->size(), {b, 3, FH, FW}, buf};
    }
};

}  // namespace

TEST(DecodeFrames, PadsOnlyTheLastBatchAndKeepsInputOrder) {
    for (int n : {0, 21, 32, 9}) {
        DecodeOnly chain;
        std::vector<float> xs(std::size_t(n) * DEC_INPUT_VALUES);
        // First values count from 1 so no real input can be mistaken for a zero padding input.
        for (int k = 0; k < n; ++k) xs[std::size_t(k) * DEC_INPUT_VALUES] = float(k + 1);
        DecodedImages d = run_dec_frames(chain, xs.data(), n);
        ASSERT_EQ(int(d.images.size()), n);
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(d.images[k][0], float(k + 1));
            EXPECT_EQ(d.images[k][FRAME_VALUES - 1], float(k + 1));
        }
        const auto plan = plan_dec_batches(n);
        int want16 = 0, want8 = 0;
        for (auto& b : plan) (b.size == 16 ? want16 : want8)++;
        EXPECT_EQ(chain.calls16, want16);
        EXPECT_EQ(chain.calls8, want8);
        // Padding inputs are zero.
        std::size_t padded = chain.seen_first.size() - std::size_t(n);
        // The decoder sees the whole padded batch, so values recorded past the first n come from
        // padding: 21 inputs run as 16 and then a batch of 8 holding 5, leaving 3 padding inputs.
        for (std::size_t i = 0; i < padded; ++i) EXPECT_EQ(chain.seen_first[std::size_t(n) + i], 0.0f);
    }
}

TEST(DecodeLatents, BuildsEachBatchInPlaceAndHandsItOverBeforeTheNext) {
    struct Case {
        int blk;
        bool prev;
    };
    for (Case c : {Case{6, false}, Case{8, true}, Case{2, false}, Case{0, false}}) {
        const ChunkLatents cl(c.blk, c.prev);
        const auto& ptrs = cl.ptrs;
        const float* pp = cl.prev;
        const int n = dec_input_count(c.blk, c.prev);
        std::vector<float> xs(std::size_t(n) * DEC_INPUT_VALUES);
        build_dec_inputs(ptrs.data(), c.blk, pp, xs.data());

        DecodeOnly chain;
        std::vector<float> got(std::size_t(n), -1.0f);
        int next = 0;
        // The callback gets one decoded batch at a time, images for inputs first to first + count
        // - 1, without the padding images.
        decode_latents(chain, ptrs.data(), c.blk, pp, [&](const float* images, int first, int count) {
            EXPECT_EQ(first, next);  // in order, each batch once
            next = first + count;
            for (int i = 0; i < count; ++i) got[std::size_t(first + i)] = images[std::size_t(i) * FRAME_VALUES];
        });
        EXPECT_EQ(next, n);
        // Images must match the inputs build_dec_inputs makes for the same chunk, so
        // decode_latents builds identical inputs; with 0 latents no batch runs and next stays 0.
        for (int k = 0; k < n; ++k) EXPECT_EQ(got[k], xs[std::size_t(k) * DEC_INPUT_VALUES]) << k;
        // The same batches as run_dec_frames, padded with zero inputs.
        int want16 = 0, want8 = 0;
        for (auto& b : plan_dec_batches(n)) (b.size == 16 ? want16 : want8)++;
        EXPECT_EQ(chain.calls16, want16);
        EXPECT_EQ(chain.calls8, want8);
        for (std::size_t i = std::size_t(n); i < chain.seen_first.size(); ++i) EXPECT_EQ(chain.seen_first[i], 0.0f);
    }
}
