/*
 * Checks that a finished render is judged complete against the frame count its audio implies,
 * along with the helpers around that judgement. completeness::judge takes an optional expected
 * count, the delivered count and a tolerance fraction, and returns an optional floor and an
 * is_short flag. expected_frames derives that count from audio bytes, and the message helpers
 * build the user text and the detail line. RenderClock times frames from the first piece, and
 * render_error_action maps a set of error flags to one action, where earlier clauses outrank later
 * ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "local/render/completeness.h"
#include "local/render/render_errors.h"
#include "local/render/render_stats.h"

using namespace orvane::local;

// One judge case: the expected frame count and the floor judge must report at 0.02 tolerance. The
// cases fit a margin of the larger of 2 and expected*0.02 truncated. For example, 149 gives 2.98,
// so a margin of 2 and a floor of 147, while 150 gives 3 and also a floor of 147.
struct FloorCase {
    int64_t expected;
    int64_t floor;
};

class OpenFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(OpenFloor, ToleranceIsTwoFramesOrAFiftieth) {
    const auto c = GetParam();
    // A delivered count cannot be negative, so a floor of -1 (expected 1) is tested with 0 frames.
    const int64_t at_floor = std::max<int64_t>(c.floor, 0);
    auto v = completeness::judge(c.expected, at_floor, 0.02);
    ASSERT_TRUE(v.floor.has_value());
    EXPECT_EQ(*v.floor, c.floor);
    EXPECT_EQ(v.is_short, at_floor == 0);  // at the floor only an empty render is short
    // One frame under the floor must be short; this is skipped when the floor is 0 or less, where
    // that count would be negative.
    if (c.floor > 0) {
        EXPECT_TRUE(completeness::judge(c.expected, c.floor - 1, 0.02).is_short);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, OpenFloor,
                         ::testing::Values(FloorCase{1, -1}, FloorCase{2, 0}, FloorCase{3, 1},
                                           FloorCase{50, 48}, FloorCase{100, 98},
                                           FloorCase{149, 147}, FloorCase{150, 147},
                                           FloorCase{200, 196}, FloorCase{1000, 980}),
                         [](const auto& info) { return "expected_" + std::to_string(info.param.expected); });

TEST(OpenCompleteness, NoFrameIsAlwaysShort) {
    EXPECT_TRUE(completeness::judge(std::nullopt, 0, 0.02).is_short);
    EXPECT_FALSE(completeness::judge(std::nullopt, 1, 0.02).is_short);
    EXPECT_FALSE(completeness::judge(std::nullopt, 1, 0.02).floor.has_value());
    // The floor alone would let an empty render through for 1 or 2 expected frames.
    EXPECT_TRUE(completeness::judge(1, 0, 0.02).is_short);
    EXPECT_TRUE(completeness::judge(2, 0, 0.02).is_short);
}

// The count is the audio's seconds (bytes over the second argument times the third) times the
// fourth argument, truncated. For example, 5116 bytes are 0.1599 s, which is 3.997 frames at 25
// fps, so 3.
TEST(OpenCompleteness, ExpectedFramesFromClipLength) {
    // 32,000 bytes a second at 1280 bytes x 25 frames.
    EXPECT_EQ(completeness::expected_frames(32000 * 4, 1280, 25, 25).count, 100);
    EXPECT_EQ(completeness::expected_frames(32000, 1280, 25, 30).count, 30);
    EXPECT_EQ(completeness::expected_frames(1279 * 4, 1280, 25, 25).count, 3);  // truncated
    // Less than one frame's worth (1279 bytes gives 0.999) yields no count rather than 0, and so
    // does empty audio.
    EXPECT_FALSE(completeness::expected_frames(1279, 1280, 25, 25).count.has_value());
    EXPECT_FALSE(completeness::expected_frames(0, 1280, 25, 25).count.has_value());
    // A zero second argument and an infinite frame rate come back as a status value.
    EXPECT_EQ(completeness::expected_frames(100, 0, 25, 25).status,
              completeness::ExpectStatus::DivisionByZero);
    EXPECT_EQ(completeness::expected_frames(100, 1280, 25, HUGE_VAL).status,
              completeness::ExpectStatus::NotFinite);
}

TEST(OpenCompleteness, MessagesReadAsTheUserSeesThem) {
    EXPECT_EQ(completeness::short_message(90, 100),
              "that render stopped early \xe2\x80\x94 90 frames came out of the 100 this audio "
              "should produce, so the video would be short. Render it again.");
    // The arguments are the engine name, delivered count, floor, expected count, frame-rate text
    // and stop reason, in the order they appear in the line.
    EXPECT_EQ(completeness::short_detail("pellar2-light", 90, 98, 100, "25", "unfinished"),
              "engine=pellar2-light delivered 90 frames, expected >= 98 (audio implies 100 at 25 "
              "fps); the render ended on: unfinished");
    EXPECT_EQ(completeness::no_frames_detail("ondrel2"), "engine=ondrel2 delivered 0 frames");
}

TEST(OpenRenderClock, StatsNeedAPieceAndAFrame) {
    render_stats::RenderClock c;
    EXPECT_FALSE(c.stats().has_value());
    c.frame(5.0);  // a frame without any piece taken: no start time
    EXPECT_FALSE(c.stats().has_value());

    render_stats::RenderClock d;
    d.piece(1.0);
    EXPECT_FALSE(d.stats().has_value());
    d.piece(2.0);  // only the first piece starts the clock
    d.frame(1.0);  // the same reading as the first piece
    auto st = d.stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->frames, 1);
    // The only frame reads the same as the start, so elapsed time is held at 1e-9 s instead of 0,
    // and the rate is 1 / 1e-9 = 1e9 fps rather than a division by zero.
    EXPECT_EQ(st->render_seconds, 1e-9);
    EXPECT_DOUBLE_EQ(st->render_fps, 1e9);

    d.frame(3.0);
    st = d.stats();
    EXPECT_EQ(st->frames, 2);
    // The start stays at the first piece's 1.0 despite piece(2.0): 3.0 - 1.0 = 2 s for 2 frames is
    // 1 fps.
    EXPECT_DOUBLE_EQ(st->render_seconds, 2.0);
    EXPECT_DOUBLE_EQ(st->render_fps, 1.0);
}

// Each step sets one more flag, so every expected action shows which clause outranks the ones set
// before it: avatar_error over engine_unavailable over engine_failed, and any of them over
// exception alone.
TEST(OpenRenderErrors, ClausesInOrder) {
    using render_errors::RenderAction;
    render_errors::RenderError e;
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::Reraise);  // interpreter signal
    e.exception = true;
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::RefuseStopped);
    e.borrow_unavailable = true;
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::RefuseFailed);
    e.borrow_unavailable = false;
    e.engine_failed = true;
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::RefuseFailed);
    e.engine_unavailable = true;  // an error that is both takes the earlier clause
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::RefuseNotSupported);
    e.avatar_error = true;
    EXPECT_EQ(render_errors::render_error_action(e), RenderAction::Reraise);
    // generator_exit reraises on its own, with the exception flag left unset.
    render_errors::RenderError closing;
    closing.generator_exit = true;
    EXPECT_EQ(render_errors::render_error_action(closing), RenderAction::Reraise);
}
