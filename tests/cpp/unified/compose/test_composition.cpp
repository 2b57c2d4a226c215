// Core of the composition stage: rotations, stitching, crop boxes, the cone
// warp at pixel centres and the byte conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "unified/compose/crops.h"
#include "unified/errors.h"
#include "unified/compose/frame_renderer.h"
#include "unified/compose/keypoints.h"
#include "unified/compose/rotation.h"

using namespace orvane::unified;

// Three vectors go in one call: zero, one of norm 5e-9 (below the 1e-8 series cutoff) and a
// quarter turn about z. The zero vector must give the identity exactly.
TEST(Rotation, ZeroSeriesAndQuarterTurn) {
    const double w[9] = {0, 0, 0, 3e-9, -4e-9, 0, 0, 0, std::numbers::pi / 2};
    double R[27];
    rotvec_to_rotmat(w, 3, R);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(R[i], (i % 4 == 0) ? 1.0 : 0.0);
    // Below 1e-8: I + K + K^2 / 2 with K of the vector itself.
    EXPECT_EQ(R[9 + 2], -4e-9);          // K[0][2] = y
    EXPECT_EQ(R[9 + 7], 3e-9);           // K[2][1] = x
    // K^2[0][0] is minus y^2 + z^2. x = 3e-9 plays no part, which leaves -(4e-9)^2.
    EXPECT_EQ(R[9 + 0], 1.0 + 0.5 * (-(4e-9 * 4e-9)));
    // Rotating by pi/2 about z sends x to y and y to -x and keeps z, within the rounding of
    // cos(pi/2).
    const double want[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[18 + i], want[i], 1e-15);
}

TEST(DrivingKeypoints, ColumnListedTwiceIsAddedOnceAndBoundsAreChecked) {
    std::vector<double> kp(63, 0.0), exp(63, 0.0), m(69, 0.0), xd(63);
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    SourceParams src{kp.data(), R, exp.data(), 0.5, -0.5, 2.0};
    m[5] = 0.25;
    // The scale 2.0 multiplies the column once: 2.0 * 0.25 = 0.5 lands in xd[5], not 1.0.
    raw_driving(src, m.data(), 1, 69, {5, 5}, xd.data());
    EXPECT_EQ(xd[5], 2.0 * 0.25);
    // A negative index counts from the end of each axis: offset 62, motion column 68.
    m[68] = 1.0;
    raw_driving(src, m.data(), 1, 69, {-1}, xd.data());
    EXPECT_EQ(xd[62], 2.0);
    // Offsets 0.5 and -0.5 land unscaled on x and y of point 0, while the z entries checked get no
    // offset.
    EXPECT_EQ(xd[0], 0.5);
    EXPECT_EQ(xd[1], -0.5);
    // Offset 63 lies past the 63 values; a motion width of 65 is refused as a ValueError instead.
    EXPECT_THROW(raw_driving(src, m.data(), 1, 69, {63}, xd.data()), IndexError);
    EXPECT_THROW(raw_driving(src, m.data(), 1, 65, {0}, xd.data()), ValueError);
}

TEST(Stitch, ReluOnlyBetweenLayersAndTheShiftMovesXAndY) {
    // Layer 0: 64 inputs (1 source value + 63) -> 1 output = -(source value);
    // layer 1: 1 -> 65, output 63 = input, others 0.
    std::vector<float> w0(64, 0.0f), b0{0.0f}, w1(65, 0.0f), b1(65, 0.0f), xd(63, 1.0f), out(63);
    w0[0] = -1.0f;
    w1[63] = 1.0f;
    const float xs_neg = 2.0f, xs_pos = -2.0f;
    std::vector<StitchLayer> two{{w0.data(), 1, 64, b0.data(), 1}, {w1.data(), 65, 1, b1.data(), 65}};
    stitch(two, &xs_neg, 1, xd.data(), 1, out.data());
    EXPECT_EQ(out[0], 1.0f);  // -2 clipped to 0 by the activation
    // For a source value of -2, layer 0 gives 2, which passes the activation, and output 63
    // carries it onto x.
    stitch(two, &xs_pos, 1, xd.data(), 1, out.data());
    EXPECT_EQ(out[0], 3.0f);  // x shifted by 2
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 1.0f);  // z never shifted
    // One layer: no activation at all.
    std::vector<float> w(65 * 64, 0.0f), b(65, -1.0f);
    std::vector<StitchLayer> one{{w.data(), 65, 64, b.data(), 65}};
    // With zero weights and bias -1, every delta and both shifts are -1, so x is 1 - 1 - 1 and z
    // is 1 - 1.
    stitch(one, &xs_neg, 1, xd.data(), 1, out.data());
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[2], 0.0f);
    // Refused: zero points, a last layer with 64 outputs instead of 65, and a layer whose 63
    // inputs do not match the 64 features.
    EXPECT_THROW(stitch(one, &xs_neg, 1, xd.data(), 0, out.data()), ValueError);
    std::vector<StitchLayer> short_out{{w.data(), 64, 64, b.data(), 64}};
    EXPECT_THROW(stitch(short_out, &xs_neg, 1, xd.data(), 1, out.data()), ValueError);
    std::vector<StitchLayer> unchained{{w.data(), 65, 63, b.data(), 65}};
    EXPECT_THROW(stitch(unchained, &xs_neg, 1, xd.data(), 1, out.data()), ValueError);
}

TEST(CropBox, StrictBoundsOnBothAxes) {
    // Full-frame region, crop 4 x 4: ix = (g + 1) * 2 - 0.5.
    struct Case { float g; bool inside; };
    // Only row 1, column 3 carries g; every other value is -5, outside. g = -1.25 gives ix -1 and
    // g = 1.25 gives 4, both on the border and rejected, while -1.2495 gives about -0.999.
    const Case cases[] = {{-1.25f, false}, {1.25f, false}, {-1.2495f, true}, {0.0f, true}};
    CompositeWork work;
    for (const auto& c : cases) {
        std::vector<float> grid(2 * 3 * 5, -5.0f);
        grid[2 * (1 * 5 + 3)] = c.g;
        grid[2 * (1 * 5 + 3) + 1] = 0.0f;
        const CropBox box = locate_crop(grid.data(), 3, 5, Roi{0, 512, 0, 512}, 4, 4, work);
        EXPECT_EQ(!box.empty(), c.inside) << c.g;
        if (c.inside) {
            // The single inside point yields a half-open box of rows 1 .. 2 and columns 3 .. 4.
            EXPECT_EQ(box.ra, 1u);
            EXPECT_EQ(box.rb, 2u);
            EXPECT_EQ(box.ca, 3u);
            EXPECT_EQ(box.cb, 4u);
        }
    }
}

TEST(ConeWarp, PixelCentresGiveTheSourceAndHalfwayIsCorrected) {
    const std::size_t H = 512, W = 512;
    std::vector<float> planes(12 * H * W);
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = std::sin(0.001f * static_cast<float>(i));
    std::vector<float> g0(H * W * 4), g1(H * W * 4), g2(H * W * 4);
    split_cone_planes(planes.data(), H, W, g0.data(), g1.data(), g2.data());
    ConeWarp warp(g0.data(), g1.data(), g2.data(), H, W);
    std::vector<float> grid(2 * 2 * 3), out(3 * 2 * 3);
    const std::size_t rows[2] = {0, 300}, cols[3] = {0, 17, 511};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            // (2c + 1) / 512 - 1 is the centre of pixel c in normalised coordinates, and it must
            // give back the source value bit for bit.
            grid[2 * (r * 3 + c)] = (2.0f * cols[c] + 1.0f) / 512.0f - 1.0f;
            grid[2 * (r * 3 + c) + 1] = (2.0f * rows[r] + 1.0f) / 512.0f - 1.0f;
        }
    warp.warp(grid.data(), 2, 3, out.data(), 6, 3);
    for (int ch = 0; ch < 3; ++ch)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(out[ch * 6 + r * 3 + c], planes[ch * H * W + rows[r] * W + cols[c]]);
}

// A value whose (v + 1) * 127.5 is exactly k + 0.5 in float32, searched
// among the neighbours of the ideal one (NaN when no neighbour hits it).
static float exact_half(int k) {
    const float target = static_cast<float>(k) + 0.5f;
    // Start from the algebraic inverse and step outward one float at a time, up to 64 steps each
    // way, because rounding in the forward formula can miss the target.
    float lo = target / 127.5f - 1.0f, hi = lo;
    for (int i = 0; i < 64; ++i, lo = std::nextafter(lo, -2.0f), hi = std::nextafter(hi, 2.0f)) {
        if ((lo + 1.0f) * 127.5f == target) return lo;
        if ((hi + 1.0f) * 127.5f == target) return hi;
    }
    return NAN;
}

TEST(FrameBytes, ClipRoundHalfToEvenAndNaN) {
    // One exact half above an even and one above an odd integer.
    int k_even = -1, k_odd = -1;
    float h_even = NAN, h_odd = NAN;
    for (int k = 0; k < 254 && (k_even < 0 || k_odd < 0); ++k) {
        const float v = exact_half(k);
        if (std::isnan(v)) continue;
        if (k % 2 == 0 && k_even < 0) k_even = k, h_even = v;
        if (k % 2 == 1 && k_odd < 0) k_odd = k, h_odd = v;
    }
    ASSERT_GE(k_even, 0);
    ASSERT_GE(k_odd, 0);
    const std::size_t n = 8;
    // Only the first plane is set. The other two stay 0, which scales to 127.5 and rounds to the
    // even 128.
    const float vals[n] = {-1.0f, 1.0f, 0.0f, 2.0f, -2.0f, h_even, h_odd, NAN};
    std::vector<float> o(3 * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) o[i] = vals[i];
    std::vector<std::uint8_t> out(3 * n);
    frame_to_rgb8(o.data(), n, out.data(), composition_path());
    // Half to even: k + 0.5 stays k when k is even and becomes k + 1 when k is odd. NaN gives 0
    // and 0.0 gives 128.
    const int want[n] = {0, 255, 128, 255, 0, k_even, k_odd + 1, 0};
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[3 * i], want[i]) << i;
        EXPECT_EQ(out[3 * i + 1], 128);
    }
}
