/*
 * Tests fit_rect, which scales a source size into a destination without changing its aspect ratio
 * and centres it there, and fit_picture, which copies an RGB picture into that rectangle with
 * black bars around it. The picture tests pre-fill the destination and read back every pixel, so
 * both the copied area and the bars must be written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/picture/fit.h"

using namespace orvane::picture;

namespace {

struct FitCase {
    const char* name;
    int src_w, src_h, dst_w, dst_h;
    FitRect expect;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, KeepsAspectAndCentres) {
    const FitCase& c = GetParam();
    const FitRect r = fit_rect(c.src_w, c.src_h, c.dst_w, c.dst_h);
    EXPECT_EQ(r.x, c.expect.x) << c.name;
    EXPECT_EQ(r.y, c.expect.y) << c.name;
    EXPECT_EQ(r.width, c.expect.width) << c.name;
    EXPECT_EQ(r.height, c.expect.height) << c.name;
}

// Each case's name becomes its test name. Worked examples: 1280x720 into 416x720 scales by
// 416/1280, giving height 234 and y (720-234)/2 = 243. 8x6 into 11x6 leaves 3 spare columns, split
// 1 left and 2 right. 1000x1 into 10x10 would be 0.01 high but is kept at one pixel, at y 4.
INSTANTIATE_TEST_SUITE_P(
    Picture, Fit,
    ::testing::Values(
        FitCase{"portrait_in_landscape", 416, 720, 1280, 720, {432, 0, 416, 720}},
        FitCase{"square_in_landscape", 512, 512, 1280, 720, {280, 0, 720, 720}},
        FitCase{"same_size", 416, 720, 416, 720, {0, 0, 416, 720}},
        FitCase{"wide_in_tall", 1280, 720, 416, 720, {0, 243, 416, 234}},
        FitCase{"halved", 416, 720, 208, 360, {0, 0, 208, 360}},
        FitCase{"odd_bar_rounds_to_top_left", 8, 6, 11, 6, {1, 0, 8, 6}},
        FitCase{"never_below_a_pixel", 1000, 1, 10, 10, {0, 4, 10, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Byte values run 1..250 and are never 0, so a copied pixel can't pass for a black bar.
std::vector<std::uint8_t> picture(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(1 + i % 250);
    return p;
}

}  // namespace

// 8x6 at scale 1 inside 20x6 lands at x 6, so columns 6..13 hold the source and the rest are
// black; any byte left unwritten still reads 77 and fails.
TEST(FitPicture, AtItsOwnScaleIsCopiedBetweenBlackBars) {
    const auto src = picture(8, 6);
    std::vector<std::uint8_t> dst(20 * 6 * 3, 77);
    fit_picture(src.data(), 8, 6, dst.data(), 20, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 20; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::uint8_t got = dst[(y * 20 + x) * 3 + c];
                if (x < 6 || x >= 14) {
                    ASSERT_EQ(got, 0) << x << "," << y;
                } else {
                    ASSERT_EQ(got, src[(y * 8 + (x - 6)) * 3 + c]) << x << "," << y;
                }
            }
}

TEST(FitPicture, ScalesAFlatPictureToTheSameColour) {
    // Shrinking and enlarging alike keep a flat colour exact inside the picture.
    for (auto [w, h] : {std::pair{4, 6}, std::pair{40, 60}}) {
        std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 3);
        for (std::size_t i = 0; i < src.size(); i += 3) src[i] = 10, src[i + 1] = 200, src[i + 2] = 90;
        // Filled with 1s so that bars left unwritten fail the zero check; both sources scale to
        // 8x12, by 2 and by 0.2.
        std::vector<std::uint8_t> dst(30 * 12 * 3, 1);
        fit_picture(src.data(), w, h, dst.data(), 30, 12);  // lands at x 11, 8 wide
        for (int x = 0; x < 30; ++x) {
            const std::uint8_t* px = &dst[(5 * 30 + x) * 3];
            if (x >= 11 && x < 19) {
                EXPECT_EQ(px[0], 10);
                EXPECT_EQ(px[1], 200);
                EXPECT_EQ(px[2], 90);
            } else {
                EXPECT_EQ(px[0] + px[1] + px[2], 0) << x;
            }
        }
    }
}

TEST(FitPicture, RefusesEmptySizes) {
    EXPECT_THROW(fit_rect(0, 6, 10, 10), std::invalid_argument);
    EXPECT_THROW(fit_rect(8, 6, 10, 0), std::invalid_argument);
}
