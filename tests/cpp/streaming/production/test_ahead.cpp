#include <gtest/gtest.h>

#include "streaming/production/ahead.h"
#include "streaming/production/clock.h"

using namespace orvane::streaming;

TEST(RenderAhead, HoldsTheSecondsOfPicturesAtTheStreamRate) {
    EXPECT_EQ(render_ahead_ticks(20), 50);
    EXPECT_EQ(render_ahead_ticks(25), 63);  // 62.5 pictures round up
    EXPECT_EQ(render_ahead_ticks(60), 150);
}

TEST(RenderAhead, AlwaysRoomForThePlayoutClocksPreroll) {
    // The clock starts an utterance once it holds its preroll; production
    // stopping short of that would wait for a start that never comes.
    for (int64_t fps : {-3, 0, 1, 5, 14}) EXPECT_GT(render_ahead_ticks(fps), kO2PrerollFrames) << fps;
}

TEST(RenderAhead, ProductionWaitsOnceTheBoundIsHeld) {
    EXPECT_TRUE(may_hold_more(0, 20));
    EXPECT_TRUE(may_hold_more(49, 20));
    EXPECT_FALSE(may_hold_more(50, 20));
    EXPECT_FALSE(may_hold_more(500, 20));
}
