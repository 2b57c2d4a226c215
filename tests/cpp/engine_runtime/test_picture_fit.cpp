/*
 * Tests the letterbox helpers. fit_rect scales a w×h picture to fit an ow×oh frame, keeping its
 * aspect, and centres it. rgb_to_bgr reorders the channels. fit_to_bgr does both, writing BGR
 * pixels into the rectangle and black everywhere else. The pixel tests check every output pixel
 * against the rectangle fit_rect gives for the same sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_runtime/picture_fit.h"

using namespace orvane::engine_runtime;

namespace {

// One case: source width and height, frame width and height, the expected rectangle, and a name
// used as the test's suffix.
struct FitCase {
    const char* name;
    int w, h, ow, oh;
    FitRect expect;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, KeepsTheAspectAndCentres) {
    const FitCase& c = GetParam();
    const FitRect r = fit_rect(c.w, c.h, c.ow, c.oh);
    EXPECT_EQ(r.x, c.expect.x);
    EXPECT_EQ(r.y, c.expect.y);
    EXPECT_EQ(r.width, c.expect.width);
    EXPECT_EQ(r.height, c.expect.height);
}

// For example, 512×512 into 1280×720 scales by 720/512 to 720×720 at x=(1280-720)/2=280. 1280×720
// into 416×720 becomes 416×234 at y=(720-234)/2=243. 3×1 into 4×4 is 4 wide and 1.33 high, kept as
// 1 row at y=1.
INSTANTIATE_TEST_SUITE_P(
    Pictures, Fit,
    ::testing::Values(
        FitCase{"portrait_in_landscape_unscaled", 416, 720, 1280, 720, {432, 0, 416, 720}},
        FitCase{"square_grows_to_the_height", 512, 512, 1280, 720, {280, 0, 720, 720}},
        FitCase{"own_size", 416, 720, 416, 720, {0, 0, 416, 720}},
        FitCase{"half_size", 416, 720, 208, 360, {0, 0, 208, 360}},
        FitCase{"square_shrinks", 512, 512, 640, 360, {140, 0, 360, 360}},
        FitCase{"landscape_in_portrait", 1280, 720, 416, 720, {0, 243, 416, 234}},
        FitCase{"never_below_a_pixel", 416, 720, 1, 1, {0, 0, 1, 1}},
        FitCase{"one_and_a_third_rows_round_to_one", 3, 1, 4, 4, {0, 1, 4, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Non-positive source or frame sides, or a frame side above kMaxSide, throw invalid_argument.
TEST(Fit, SizesOutsideTheRangeAreRefused) {
    EXPECT_THROW(fit_rect(416, 720, 0, 720), std::invalid_argument);
    EXPECT_THROW(fit_rect(416, 720, 1280, -1), std::invalid_argument);
    EXPECT_THROW(fit_rect(416, 720, kMaxSide + 1, 720), std::invalid_argument);
    EXPECT_THROW(fit_rect(0, 720, 1280, 720), std::invalid_argument);
}

// Red is constant while green follows x and blue follows y, so a misplaced or channel-swapped
// pixel shows up.
std::vector<std::uint8_t> gradient(int h, int w) {
    std::vector<std::uint8_t> rgb(std::size_t(h) * w * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
            p[0] = std::uint8_t(200), p[1] = std::uint8_t(x * 7), p[2] = std::uint8_t(y * 5);
        }
    return rgb;
}

TEST(Fit, RgbToBgrSwapsRedAndBlue) {
    const auto rgb = gradient(3, 4);
    std::vector<std::uint8_t> bgr(rgb.size());
    rgb_to_bgr(rgb.data(), 3, 4, bgr.data());
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        EXPECT_EQ(bgr[i], rgb[i + 2]);
        EXPECT_EQ(bgr[i + 1], rgb[i + 1]);
        EXPECT_EQ(bgr[i + 2], rgb[i]);
    }
}

// A 4×6 source in a 10×6 frame needs no scaling, so it is pasted at x=(10-4)/2=3. Each inside
// pixel must equal its source pixel with red and blue swapped. The 99 prefill makes any pixel left
// unwritten fail the black check.
TEST(Fit, SameScalePasteIsExactWithBlackAround) {
    const int h = 6, w = 4, ow = 10, oh = 6;
    const auto rgb = gradient(h, w);
    std::vector<std::uint8_t> out(std::size_t(oh) * ow * 3, 99);
    fit_to_bgr(rgb.data(), h, w, out.data(), ow, oh);
    const FitRect r = fit_rect(w, h, ow, oh);
    ASSERT_EQ(r.x, 3);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            const std::uint8_t* p = &out[(std::size_t(y) * ow + x) * 3];
            if (x < r.x || x >= r.x + w) {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
                continue;
            }
            const std::uint8_t* s = &rgb[(std::size_t(y) * w + (x - r.x)) * 3];
            EXPECT_EQ(p[0], s[2]);
            EXPECT_EQ(p[1], s[1]);
            EXPECT_EQ(p[2], s[0]);
        }
}

TEST(Fit, ScaledPictureKeepsItsColoursAndBlackBorders) {
    // A flat picture scaled up or down stays flat; the borders stay black.
    for (auto [ow, oh] : {std::pair{1280, 720}, std::pair{64, 36}}) {
        const int h = 512, w = 512;
        std::vector<std::uint8_t> rgb(std::size_t(h) * w * 3);
        for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 10, rgb[i + 1] = 20, rgb[i + 2] = 30;
        std::vector<std::uint8_t> out(std::size_t(oh) * ow * 3, 99);
        fit_to_bgr(rgb.data(), h, w, out.data(), ow, oh);
        const FitRect r = fit_rect(w, h, ow, oh);
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                const std::uint8_t* p = &out[(std::size_t(y) * ow + x) * 3];
                const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                if (inside) {
                    ASSERT_EQ(p[0], 30);
                    ASSERT_EQ(p[1], 20);
                    ASSERT_EQ(p[2], 10);
                } else {
                    ASSERT_EQ(p[0] + p[1] + p[2], 0);
                }
            }
    }
}

}  // namespace
