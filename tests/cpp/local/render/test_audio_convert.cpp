/*
 * Checks the audio conversions. float_to_int16 scales float or double samples to int16,
 * gather_int16 copies int16 samples, and pcm16_to_float turns raw 16-bit PCM bytes into floats. An
 * ArrayView carries a base pointer, a dimension count, a shape and strides counted in elements.
 * Both int16 producers must emit elements in row-major order whatever the strides: transposed,
 * negative, zero or skipping. The misalignment tests copy the same data to odd byte offsets and
 * require the output of an aligned copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "local/render/audio_convert.h"

using namespace orvane::local;

TEST(FloatToInt16, ClipsScalesAndTruncatesTowardZero) {
    // Samples are clipped to ±1, scaled by 32767 and truncated toward zero. 0.5 gives 16383.5, so
    // 16383; -0.99999 gives about -32766.67, so -32766. 2.0 and -3.0 clip to 32767 and -32767,
    // never -32768.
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
    // The expected value is computed in float arithmetic too, so it matches a conversion done in
    // single precision.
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

TEST_P(GatherLayouts, RowMajorOrderWhateverTheLayout) {
    // Backing store 0..11, seen through different views.
    std::vector<int16_t> store(12);
    for (int i = 0; i < 12; ++i) store[i] = static_cast<int16_t>(i);
    const auto& c = GetParam();
    // The offset moves the base pointer so that a negative stride reads backward from inside the
    // store.
    ArrayView<int16_t> v{store.data() + c.offset, c.shape.size(), c.shape.data(), c.strides.data()};
    // element_count is the product of the shape: 1 for zero dimensions and 0 when any axis is
    // empty.
    std::vector<int16_t> out(element_count(v.ndim, v.shape));
    gather_int16(v, out.data());
    EXPECT_EQ(out, c.expected);
}

// Traced examples. fortran_2x3 has strides {1,2}, so row 0 reads 0,2,4 and row 1 reads 1,3,5.
// reversed starts at index 3 with stride -1. broadcast's zero stride repeats element 7 three
// times.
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
    // One spare byte so that raw + 1 is misaligned for int16.
    unsigned char raw[1 + sizeof samples];
    std::memcpy(raw + 1, samples, sizeof samples);  // deliberately misaligned
    float out[4];
    pcm16_to_float(raw + 1, 4, out);
    // The scale is 1/32768, so -32768 maps to exactly -1.0, 16384 maps to 0.5, and 32767 stays
    // just below 1.
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 32767.0f / 32768.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.5f);
}

// Caller arrays can sit at any byte offset (a float64 view of a byte buffer
// from its second byte): each layout gives, from a deliberately misaligned
// copy, what it gives from an aligned one.
template <typename T>
std::vector<int16_t> convert_at(const std::vector<T>& values, size_t byte_offset, const std::vector<int64_t>& shape,
                                const std::vector<int64_t>& strides, int64_t first) {
    // 16 spare bytes cover the offsets of 1 and 3 used below.
    std::vector<unsigned char> raw(values.size() * sizeof(T) + 16);
    std::memcpy(raw.data() + byte_offset, values.data(), values.size() * sizeof(T));
    // When byte_offset is not a multiple of alignof(T), base is misaligned, and the converters are
    // required to read it correctly anyway.
    const T* base = reinterpret_cast<const T*>(raw.data() + byte_offset);
    ArrayView<T> v{base + first, shape.size(), shape.data(), strides.data()};
    std::vector<int16_t> out(element_count(v.ndim, v.shape));
    // int16 data goes through the gather path, and float and double data through the scaling path.
    if constexpr (std::is_same_v<T, int16_t>)
        gather_int16(v, out.data());
    else
        float_to_int16(v, out.data());
    return out;
}

struct MisalignedCase {
    const char* name;
    std::vector<int64_t> shape, strides;
    int64_t first;
};

class MisalignedInput : public ::testing::TestWithParam<MisalignedCase> {};

TEST_P(MisalignedInput, SameSamplesAsAnAlignedCopy) {
    const auto& c = GetParam();
    std::vector<double> f64(24);
    // The values run from -1.15 to 1.15, so the ends exercise clipping.
    for (size_t i = 0; i < f64.size(); ++i) f64[i] = (static_cast<double>(i) - 11.5) / 10.0;
    std::vector<float> f32(f64.begin(), f64.end());
    std::vector<int16_t> i16(24);
    for (size_t i = 0; i < i16.size(); ++i) i16[i] = static_cast<int16_t>(1000 * i - 7000);
    for (size_t off : {1, 3}) {
        SCOPED_TRACE(off);
        EXPECT_EQ(convert_at(f64, off, c.shape, c.strides, c.first), convert_at(f64, 0, c.shape, c.strides, c.first));
        EXPECT_EQ(convert_at(f32, off, c.shape, c.strides, c.first), convert_at(f32, 0, c.shape, c.strides, c.first));
        EXPECT_EQ(convert_at(i16, off, c.shape, c.strides, c.first), convert_at(i16, 0, c.shape, c.strides, c.first));
    }
}

// transposed_4x6 reads a 4 × 6 row-major block column by column, as a 6 × 4 view.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MisalignedInput,
    ::testing::Values(MisalignedCase{"contiguous", {24}, {1}, 0}, MisalignedCase{"every_third", {8}, {3}, 0},
                      MisalignedCase{"reversed", {24}, {-1}, 23},
                      MisalignedCase{"transposed_4x6", {6, 4}, {1, 6}, 0}),
    [](const auto& info) { return std::string(info.param.name); });
