/*
 * Checks the free functions that cut a buffered utterance into fixed-size ticks. They decide how
 * many ticks may go out now, which tick carries the last flag, how a tick's floats become int16,
 * how the tail is padded at end of stream, and when work is sliced or the loop may idle. Each
 * takes plain numbers, so the cases pin exact results, including negative counts, indexes far
 * outside the buffer and NaN samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "streaming/production/ticks.h"

using namespace orvane::streaming;

namespace {

// The fields follow the argument order of n_to_emit, and the call below fixes the tick size at 100
// samples.
struct EmitCase {
    const char* name;
    bool native, eos;
    std::optional<int64_t> tail_total;
    int64_t size, emitted, available, expect;
};

class NToEmit : public ::testing::TestWithParam<EmitCase> {};

TEST_P(NToEmit, FollowsStreamKindAndTail) {
    const EmitCase& c = GetParam();
    EXPECT_EQ(n_to_emit(c.native, c.eos, c.tail_total, c.size, 100, c.emitted, c.available), c.expect) << c.name;
}

// Worked trace: 1099 samples hold 10 whole ticks, and taking away 3 held back and 2 emitted leaves
// 5. A native count below zero becomes 0, while the resized one stays at -2. At end of stream the
// count is tail_total minus emitted, 12 − 9 = 3, and native streams cap it at the ticks available.
INSTANTIATE_TEST_SUITE_P(
    Ticks, NToEmit,
    ::testing::Values(
        // 10 whole ticks, 3 held back while the utterance goes on.
        EmitCase{"resized_goes_on", false, false, std::nullopt, 1000, 0, 0, 7},
        EmitCase{"native_capped_by_ready", true, false, std::nullopt, 1000, 0, 5, 5},
        EmitCase{"native_goes_on", true, false, std::nullopt, 1000, 0, 99, 7},
        EmitCase{"native_partial_tick_not_counted", true, false, std::nullopt, 1099, 2, 99, 5},
        EmitCase{"short_buffer_holds_all", true, false, std::nullopt, 250, 0, 99, 0},
        EmitCase{"ahead_of_buffer_is_zero", true, false, std::nullopt, 1000, 9, 99, 0},
        EmitCase{"resized_ahead_goes_negative", false, false, std::nullopt, 1000, 9, 0, -2},
        EmitCase{"resized_tail", false, true, 12, 1500, 9, 0, 3},
        EmitCase{"native_tail_capped", true, true, 12, 1500, 9, 2, 2},
        EmitCase{"native_tail", true, true, 12, 1500, 9, 10, 3},
        EmitCase{"native_tail_without_total", true, true, std::nullopt, 1500, 9, 4, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A native stream at end of stream without a total still gets a count, as the
// native_tail_without_total case shows.
TEST(Ticks, ResizedTailWithoutTotalIsAProgrammingError) {
    EXPECT_THROW(n_to_emit(false, true, std::nullopt, 1000, 100, 0, 0), MissingTailTotal);
}

TEST(Ticks, LastTickFlag) {
    // Resized: only the utterance's last tick; native: the last tick of the call.
    EXPECT_TRUE(last_tick_flag(false, true, true, 2, 3, 11, 12));
    EXPECT_FALSE(last_tick_flag(false, true, true, 1, 3, 10, 12));
    EXPECT_FALSE(last_tick_flag(false, true, true, 2, 3, 10, 12));  // ran short of the tail
    // A native stream is flagged even though 10 does not reach 12, unlike the resized case that
    // ran short.
    EXPECT_TRUE(last_tick_flag(true, true, true, 1, 2, 10, 12));
    EXPECT_FALSE(last_tick_flag(true, false, true, 1, 2, 10, 12));
    EXPECT_FALSE(last_tick_flag(true, true, false, 1, 2, 10, 12));
    EXPECT_FALSE(last_tick_flag(false, true, true, 0, 1, 0, std::nullopt));
}

TEST(Ticks, TickAudioSlicesZeroFillsClipsAndTruncates) {
    const std::vector<float> buf{0.5f, -0.5f, 2.0f, -3.0f, 0.99999f, -1.0f, 0.25f};
    std::vector<int16_t> out(3);
    tick_audio(buf.data(), 7, 0, 3, 32767.0f, out.data());
    // 0.5 × 32767 = 16383.5 truncates toward zero to 16383, and 2.0 clips to 32767.
    EXPECT_EQ(out, (std::vector<int16_t>{16383, -16383, 32767}));
    tick_audio(buf.data(), 7, 1, 3, 32767.0f, out.data());
    // Clipping is symmetric, so -3.0 gives -32767 rather than -32768. 0.99999 × 32767 ≈ 32766.67
    // truncates to 32766.
    EXPECT_EQ(out, (std::vector<int16_t>{-32767, 32766, -32767}));
    tick_audio(buf.data(), 7, 2, 3, 32767.0f, out.data());  // partial tick: zero-filled
    EXPECT_EQ(out, (std::vector<int16_t>{8191, 0, 0}));
    tick_audio(buf.data(), 7, 5, 3, 32767.0f, out.data());  // wholly behind the end
    EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 0}));
    for (int64_t far : {int64_t{-4}, std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int64_t>::min() / 2}) {
        // Prefilling with 7 proves that each slot is written with zero rather than left alone.
        out.assign(3, 7);
        tick_audio(buf.data(), 7, far, 3, 32767.0f, out.data());  // index arithmetic that would overflow
        EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 0})) << far;
    }
    const std::vector<float> nan{std::numeric_limits<float>::quiet_NaN()};
    std::vector<int16_t> one(1, 7);
    tick_audio(nan.data(), 1, 0, 1, 32767.0f, one.data());
    EXPECT_EQ(one[0], 0);
}

TEST(Ticks, PcmConversionsRoundTripAndTruncate) {
    const std::vector<int16_t> in{0, 32767, -32768, 1};
    std::vector<float> f(4);
    i16_to_f32(in.data(), 4, 32767.0f, f.data());
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 1.0f);
    std::vector<int16_t> back(4);
    f32_to_i16(f.data(), 4, 32767.0f, back.data());
    EXPECT_EQ(back, in);
    const std::vector<float> frac{0.5f / 32767.0f, -1.7f / 32767.0f};
    std::vector<int16_t> t(2);
    f32_to_i16(frac.data(), 2, 32767.0f, t.data());
    // 0.5 truncates to 0 and -1.7 to -1, toward zero.
    EXPECT_EQ(t, (std::vector<int16_t>{0, -1}));
}

TEST(Ticks, TailPlan) {
    // 1000 samples at 640 a tick: two ticks, the second partial.
    TailPlan p = plan_tail(1000, 640, 0, true, false);
    EXPECT_EQ(p.total_audio_ticks, 2);
    EXPECT_EQ(p.remaining, 2);
    EXPECT_EQ(p.pad, 8);
    // 1000 samples need ceil(1000 / 640) = 2 ticks. With the 8 pad ticks the target is 10 × 640 =
    // 6400 samples.
    EXPECT_EQ(p.target_len, (2 + 8) * 640);
    EXPECT_EQ(plan_tail(640, 640, 0, true, false).total_audio_ticks, 1);
    // The two flags alone choose the pad: 8 with only the first set, 3 with neither, and 16
    // whenever the second is set.
    EXPECT_EQ(plan_tail(640, 640, 0, false, false).pad, 3);
    EXPECT_EQ(plan_tail(640, 640, 0, false, true).pad, 16);
    EXPECT_EQ(plan_tail(640, 640, 0, true, true).pad, 16);
    // With 5 already emitted past the single tick, 0 remain rather than a negative count.
    EXPECT_EQ(plan_tail(640, 640, 5, true, false).remaining, 0);
    EXPECT_EQ(plan_tail(0, 640, 0, true, false).remaining, 0);
}

TEST(Ticks, SlicingAndIdle) {
    EXPECT_FALSE(needs_slice(25600, 0));
    EXPECT_TRUE(needs_slice(25601, 0));
    // 60000 − 51200 = 8800 samples past the offset stays within the 25600 that 25601 exceeds.
    EXPECT_FALSE(needs_slice(60000, 51200));
    EXPECT_TRUE(idle_allowed(0, 640, 0));
    EXPECT_TRUE(idle_allowed(1279, 640, 1));
    // 1280 samples are two 640-sample ticks. One sample fewer still allows idling with a count of
    // 1.
    EXPECT_FALSE(idle_allowed(1280, 640, 1));
    // A frame still on its way to the output queue would be overtaken.
    EXPECT_FALSE(idle_allowed(0, 640, 0, 1));
}

TEST(Ticks, PushTimingFirstThenMovingEstimate) {
    PushTiming t;
    t.record(0.4);
    EXPECT_EQ(t.r0, 0.4);
    EXPECT_FALSE(t.steady);
    t.record(0.3);
    EXPECT_EQ(t.steady, 0.3);
    t.record(0.2);
    // 0.27 = 0.7 × 0.3 + 0.3 × 0.2, and r0 keeps the first reading.
    EXPECT_NEAR(*t.steady, 0.27, 1e-12);
    EXPECT_EQ(t.r0, 0.4);
}

}  // namespace
