/*
 * Checks the sample conversions. float_to_int16 clips to [-1, 1], scales by 32767 in the input's
 * own precision, truncates toward zero and maps NaN to 0. gather_int16 copies any strided
 * ArrayView into dense row-major order. pcm16_to_float reads raw bytes at any alignment and
 * divides by 32768.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "local/audio_convert.h"

using namespace orvane::local;

TEST(FloatToInt16, ClipsScalesAndTruncatesTowardZero) {
    // Traced: 0.5 * 32767 = 16383.5 gives 16383; -0.99999 gives -32766.67, so -32766; -3.0 clips
    // to -1 and gives -32767, never -32768.
    const std::vector<double> in = {1.0, -1.0, 0.5, -0.5, 2.0, -3.0, 0.0, 1e-9, -0.99999};
    const int64_t shape[] = {static_cast<int64_t>(in.size())};
    const int64_t strides[] = {1};
    std::vector<int16_t> out(in.size());
    float_to_int16(ArrayView<double>{in.data(), 1, shape, strides}, out.data());
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 16383, -16383, 32767, -32767, 0, 0, -32766}));
}

TEST(FloatToInt16, SinglePrecisionArithmeticAndNaN) {
    // 0.1f * 32767 in float is 3276.7002 -> 3276; a NaN has no sample value and becomes silence.
    const std::vector<float> in = {0.1f, std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()};
    const int64_t shape[] = {4};
    const int64_t strides[] = {1};
    std::vector<int16_t> out(4);
    float_to_int16(ArrayView<float>{in.data(), 1, shape, strides}, out.data());
    // The expected value uses the same float expression, so the test follows single-precision
    // rounding.
    EXPECT_EQ(out, (std::vector<int16_t>{static_cast<int16_t>(0.1f * 32767.0f), 0, 32767, -32767}));
}

struct LayoutCase {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;  // elements
    int64_t offset;                // first element's index in the backing store
    std::vector<int16_t> expected;
};

class GatherLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Each output element is the value at offset + the sum of index times stride, taken in row-major
// index order. For example, the Fortran 2x3 view puts (0,1) at 2 and (1,0) at 1, giving
// 0,2,4,1,3,5.
TEST_P(GatherLayouts, RowMajorOrderWhateverTheLayout) {
    // Backing store 0..11, seen through different views.
    std::vector<int16_t> store(12);
    for (int i = 0; i < 12; ++i) store[i] = static_cast<int16_t>(i);
    const auto& c = GetParam();
    ArrayView<int16_t> v{store.data() + c.offset, c.shape.size(), c.shape.data(), c.strides.data()};
    // A view with no axes has an empty shape whose product is 1, so one element; the empty_axis
    // shape gives 0, and nothing is written.
    std::vector<int16_t> out(element_count(v.ndim, v.shape));
    gather_int16(v, out.data());
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Views, GatherLayouts,
    ::testing::Values(
        LayoutCase{"c_order_2x3", {2, 3}, {3, 1}, 0, {0, 1, 2, 3, 4, 5}},
        LayoutCase{"fortran_2x3", {2, 3}, {1, 2}, 0, {0, 2, 4, 1, 3, 5}},
        LayoutCase{"reversed", {4}, {-1}, 3, {3, 2, 1, 0}},
        LayoutCase{"every_other", {3}, {2}, 0, {0, 2, 4}},
        LayoutCase{"three_dims", {2, 2, 2}, {6, 3, 1}, 0, {0, 1, 3, 4, 6, 7, 9, 10}},
        LayoutCase{"zero_dim", {}, {}, 5, {5}},
        LayoutCase{"empty_axis", {2, 0}, {3, 1}, 0, {}},
        LayoutCase{"broadcast", {3}, {0}, 7, {7, 7, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pcm16ToFloat, ExtremesAndUnalignedInput) {
    const int16_t samples[] = {-32768, 32767, 0, 16384};
    unsigned char raw[1 + sizeof samples];
    std::memcpy(raw + 1, samples, sizeof samples);  // deliberately misaligned
    float out[4];
    // Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1.
    pcm16_to_float(raw + 1, 4, out);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.5f);
}
