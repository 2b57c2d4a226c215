/*
 * Checks RenderPace, which records render seconds with the pictures each render made. It estimates
 * the time for a count of pictures as the slowest seconds-per-picture among the last kRecent
 * records, times kAllowance. Before any valid render, records with zero pictures, NaN or negative
 * seconds leave no estimate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "streaming/production/render_pace.h"

using namespace orvane::streaming;

TEST(RenderPace, NothingKnownBeforeARender) {
    RenderPace p;
    EXPECT_FALSE(p.estimate(32));
    p.record(0.4, 0);  // a push that made no picture says nothing of the pace
    p.record(std::nan(""), 10);
    p.record(-1.0, 10);
    EXPECT_FALSE(p.estimate(32));
}

TEST(RenderPace, TheSlowestRecentRenderPerPictureWithTheAllowance) {
    RenderPace p;
    p.record(0.44, 22);  // 20 ms a picture
    p.record(0.96, 32);  // 30 ms a picture: the slowest
    p.record(0.64, 32);
    // 0.96 / 32 = 0.03 is slower than 0.44 / 22 and 0.64 / 32, which are both 0.02.
    EXPECT_DOUBLE_EQ(*p.estimate(32), 0.03 * 32 * RenderPace::kAllowance);
    EXPECT_DOUBLE_EQ(*p.estimate(0), 0.0);
}

TEST(RenderPace, ASlowRenderIsForgottenAfterTheRecentOnes) {
    RenderPace p;
    p.record(1.0, 10);
    for (std::size_t i = 0; i < RenderPace::kRecent - 1; ++i) p.record(0.2, 10);
    EXPECT_DOUBLE_EQ(*p.estimate(10), 1.0 * RenderPace::kAllowance);
    p.record(0.2, 10);
    EXPECT_DOUBLE_EQ(*p.estimate(10), 0.2 * RenderPace::kAllowance);
    EXPECT_EQ(p.size(), RenderPace::kRecent);
}
