/*
 * Checks the timing helpers. One holds a picture until the audio queued ahead of its own voice has
 * played, one cleans a queued-seconds reading, and one derives whole frames per second from the
 * sample rate and samples per tick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "streaming/runtime/sync.h"

using namespace orvane::streaming;

// The due time is now plus queued audio, minus this frame's audio, minus the lead: 10 + 0.3 − 640
// / 16000 − 0.025 = 10.235.
TEST(PictureDue, WaitsForTheAudioAheadOfItsVoice) {
    // 0.3 s queued, this frame's 640 samples at 16 kHz among them.
    EXPECT_NEAR(picture_due(10.0, 0.3, 640, 16000, 0.025), 10.0 + 0.235, 1e-12);
}

struct DueCase {
    const char* name;
    double queued;
};
class PictureDueAtOnce : public ::testing::TestWithParam<DueCase> {};

TEST_P(PictureDueAtOnce, UnusableOrShortReadingsReleaseAtOnce) {
    // Readings below one frame's 0.04 s, negative readings, NaN and minus infinity all give now
    // minus the 0.025 lead, which releases the picture at once.
    EXPECT_DOUBLE_EQ(picture_due(5.0, GetParam().queued, 640, 16000, 0.025), 5.0 - 0.025);
}

INSTANTIATE_TEST_SUITE_P(Readings, PictureDueAtOnce,
                         ::testing::Values(DueCase{"nothing_queued", 0.0}, DueCase{"less_than_a_frame", 0.01},
                                           DueCase{"negative", -2.0},
                                           DueCase{"nan", std::numeric_limits<double>::quiet_NaN()},
                                           DueCase{"minus_infinity", -std::numeric_limits<double>::infinity()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureDue, ZeroSampleRateDoesNotPoisonTheTime) {
    // Without a rate the frame's duration has no value, and the result is still now minus the lead
    // rather than NaN.
    EXPECT_DOUBLE_EQ(picture_due(5.0, 0.3, 640, 0, 0.025), 5.0 - 0.025);
    EXPECT_DOUBLE_EQ(picture_due(5.0, 0.3, 0, 0, 0.025), 5.0 - 0.025);
}

TEST(QueuedSeconds, Sanitises) {
    EXPECT_EQ(queued_seconds(0.4), 0.4);
    EXPECT_EQ(queued_seconds(-0.1), 0.0);
    EXPECT_EQ(queued_seconds(std::nan("")), 0.0);
}

struct CadenceCase {
    const char* name;
    long long rate, spt, expect;
};
class Cadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(Cadence, WholeFramesPerSecond) {
    const auto c = GetParam();
    // Frames per second are rate divided by samples per tick, rounded down and at least 1. The 25
    // passed in is returned when either input is not positive.
    EXPECT_EQ(fps_from_cadence(c.rate, c.spt, 25), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Models, Cadence,
                         ::testing::Values(CadenceCase{"fps25", 16000, 640, 25}, CadenceCase{"fps20", 16000, 800, 20},
                                           CadenceCase{"fraction_dropped", 16000, 700, 22},  // 22.86
                                           CadenceCase{"never_below_one", 100, 640, 1},
                                           CadenceCase{"no_samples_per_tick", 16000, 0, 25},
                                           CadenceCase{"negative_rate", -16000, 640, 25},
                                           CadenceCase{"zero_rate", 0, 640, 25}),
                         [](const auto& info) { return std::string(info.param.name); });
