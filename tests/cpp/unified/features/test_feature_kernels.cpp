// Feature kernels: frame positions, float16 rounding, blink-fit filtering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "unified/eyes/blink_params.h"
#include "unified/motion/bspline.h"
#include "unified/features/features.h"
#include "unified/assets/float16.h"

using namespace orvane::unified;

// Inputs passed to trunk_position (gi, win_start) and the i0 and al it must return; name only
// labels the instantiated case.
struct PosCase {
    const char* name;
    std::int64_t gi, win_start, i0;
    double al;
};

class TrunkPositions : public ::testing::TestWithParam<PosCase> {};

// Both fields use exact equality, al as a double too, so the expected fractions are the exact
// values the kernel produces and any reordering of its floating-point steps can break them.
TEST_P(TrunkPositions, MatchWorkedValues) {
    const PosCase c = GetParam();
    const TrunkPos p = trunk_position(c.gi, c.win_start);
    EXPECT_EQ(p.i0, c.i0);
    EXPECT_EQ(p.al, c.al);
}

// Window starts are both negative and positive; the lambda turns each case name into the test
// suffix, so names must stay unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Worked, TrunkPositions,
                         ::testing::Values(PosCase{"frame0_window_before_start", 0, -24320, 304, 0.0},
                                           PosCase{"frame1_window_before_start", 1, -24320, 312, 0.03015075376885079},
                                           PosCase{"frame196", 196, 101120, 309, 0.9095477386933908},
                                           PosCase{"frame199_on_a_column", 199, 101120, 334, 0.0},
                                           PosCase{"frame200", 200, 101120, 339, 0.015075376884396974},
                                           PosCase{"frame49_window_at_0", 49, 0, 393, 0.4773869346733477},
                                           PosCase{"frame199_window_at_96000", 199, 96000, 398, 0.0},
                                           PosCase{"frame1000", 1000, 611840, 355, 0.015075376884396974}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleTrunk, LastColumnTakesBothWeightsAndOutsideThrows) {
    // 2 columns: every row holds 1 in column 0 and 3 in column 1.
    std::vector<float> tr(kTrunkWidth * 2);
    // Row-major with two columns: row r, column c sits at r * 2 + c, so column 0 is all ones and
    // column 1 all threes.
    for (std::size_t r = 0; r < kTrunkWidth; ++r) {
        tr[r * 2] = 1.0f;
        tr[r * 2 + 1] = 3.0f;
    }
    std::vector<float> x(kTrunkWidth);
    // frame 0 of a window starting at 0 sits at column 0 exactly
    sample_trunk(tr.data(), 2, 0, 1, 0, x.data());
    // A value of exactly 1 means the whole weight fell on column 0 and none leaked into column 1.
    EXPECT_EQ(x[0], 1.0f);
    // Positions past either edge throw instead of giving a sample.
    EXPECT_THROW(sample_trunk(tr.data(), 2, 1, 1, 0, x.data()), std::out_of_range);  // column 8
    EXPECT_THROW(sample_trunk(tr.data(), 2, 0, 1, 640, x.data()), std::out_of_range);  // column -8
}

TEST(Float16, RoundTripSpotValues) {
    // Half precision steps by 2 in [2048, 4096), so 2049 and 2051 are both ties and each goes to
    // the neighbour with an even significand: 2048 and 2052.
    EXPECT_EQ(f16rt(2049.0f), 2048.0f);
    EXPECT_EQ(f16rt(2051.0f), 2052.0f);
    // 65504 is the largest finite half and the step there is 32, so 65520 is the midpoint to
    // 65536: 65519 rounds down, while the tie itself rounds to even and overflows.
    EXPECT_EQ(f16rt(65519.0f), 65504.0f);
    EXPECT_TRUE(std::isinf(f16rt(65520.0f)));
    EXPECT_EQ(f16rt(std::ldexp(1.0f, -25)), 0.0f);                      // tie to even: zero
    // 2^-25 is half the smallest subnormal 2^-24; anything just above that tie rounds up to it.
    EXPECT_EQ(f16rt(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), std::ldexp(1.0f, -24));
    // Underflow to zero keeps the sign.
    EXPECT_TRUE(std::signbit(f16rt(-1e-30f)));
    EXPECT_TRUE(std::isnan(f16rt(std::numeric_limits<float>::quiet_NaN())));
}

TEST(GroupMeans, Float16OfFloat32MeanOfRoundedRows) {
    // Twelve rows: the first four hold 1, 2, 3 and 5 in every column and the rest are zero.
    std::vector<float> emb(12 * kEmbWidth, 0.0f);
    const float rows[4] = {1, 2, 3, 5};
    for (int r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < kEmbWidth; ++c) emb[r * kEmbWidth + c] = rows[r];
    std::vector<std::uint16_t> out(3 * kEmbWidth);
    // out has room for three means, so the twelve rows are averaged four at a time; the first is
    // (1 + 2 + 3 + 5) / 4 = 2.75, exact in float16.
    group_means(emb.data(), 1, 12, out.data());
    EXPECT_EQ(half_to_float(out[0]), 2.75f);
    EXPECT_EQ(half_to_float(out[kEmbWidth]), 0.0f);
    // Eleven rows do not split into groups of four and are refused.
    EXPECT_THROW(group_means(emb.data(), 1, 11, out.data()), std::invalid_argument);
}

TEST(BlinkParams, EndFilterIsInclusiveAndDropsNaN) {
    const double lib[] = {0, 0.05, 0, -0.05, 0, 0.0500001, 0, std::nan("")};
    // Read as four rows of two, the second values are 0.05, -0.05, 0.0500001 and NaN: both ends of
    // ±0.05 pass, anything beyond fails, and NaN is dropped.
    const auto ok = e3_end_filter(lib, 4, 2);
    EXPECT_EQ(ok, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    const double pre[] = {1, 2, 3, 4};
    const std::uint8_t flut[] = {1, 0, 1, 0};
    E3Params g;
    // Only rows flagged in ok are copied, so pre keeps 1 and 2 and n_lib counts the two kept rows.
    e3_keep_rows(ok, lib, 2, pre, 4, flut, 4, g);
    EXPECT_EQ(g.pre, (std::vector<double>{1, 2}));
    EXPECT_EQ(g.n_lib(), 2u);
    // A pre length of 3 against four flags is out of range.
    EXPECT_THROW(e3_keep_rows(ok, lib, 2, pre, 3, flut, 4, g), std::out_of_range);
}

TEST(BSpline, CubicClosedFormAndGeneralFormAgree) {
    const double u[] = {0.0, 0.25, 0.5, 1.0};
    double cubic[16], general[16];
    bspline_weights_cubic(u, 4, cubic);
    // the general form at degree 3, through the cardinal B-spline
    for (int c = 0; c < 4; ++c) {
        double arg[4], col[4];
        // Column c reads the cardinal spline at u + 3 - c, so columns 0 to 3 see u + 3, u + 2, u +
        // 1 and u.
        for (int i = 0; i < 4; ++i) arg[i] = (u[i] + 3.0) - c;
        cardinal_bspline(arg, 4, 3, col);
        for (int i = 0; i < 4; ++i) general[i * 4 + c] = col[i];
    }
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(cubic[i], general[i], 1e-15);
    // cubic[8] is row 2 (u = 0.5), column 0: B(3.5) = 0.5^3 / 6 = 1/48, compared exactly.
    EXPECT_EQ(cubic[8], 1.0 / 48);
    // A negative degree is refused.
    EXPECT_THROW(bspline_weights(u, 4, -1, general), std::invalid_argument);
}
