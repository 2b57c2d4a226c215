/*
 * Checks the runtime PCM helpers: the rounded length of a resampled buffer for integer and real
 * rates, linear resampling into an output the caller sizes, float32 scaling of int16 samples, byte
 * counts to seconds, and the accepted input-rate range. The resample helper shows the call order.
 * It computes the length, treats a missing or non-positive length as empty, then fills exactly
 * that many outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "streaming/runtime/pcm.h"

using namespace orvane::streaming;

namespace {

template <typename T>
std::vector<T> resample(const std::vector<T>& in, std::int64_t src, std::int64_t dst) {
    auto n = resampled_length(static_cast<std::int64_t>(in.size()), src, dst);
    // A negative length, such as the -10 from a negative rate, becomes an empty vector instead of
    // a huge size_t.
    std::vector<T> out(n && *n > 0 ? static_cast<std::size_t>(*n) : 0);
    if (!out.empty()) resample_linear_into(in.data(), in.size(), out.size(), out.data());
    return out;
}

}  // namespace

struct LengthCase {
    const char* name;
    std::int64_t size, src, dst, expect;
};

class ResampledLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ResampledLength, RoundsToNearestTiesToEven) {
    const auto c = GetParam();
    auto n = resampled_length(c.size, c.src, c.dst);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.expect);
}

// 1e9 × 48000 / 44100 ≈ 1,088,435,374.15 needs a 64-bit product, and the negative rate passes
// straight through as -10.
INSTANTIATE_TEST_SUITE_P(Cases, ResampledLength,
                         ::testing::Values(LengthCase{"rounds_down", 160, 48000, 16000, 53},  // 53.33
                                           LengthCase{"half_to_even_zero", 3, 48000, 8000, 0},     // 0.5 -> 0
                                           LengthCase{"half_to_even_up", 9, 48000, 8000, 2},       // 1.5 -> 2
                                           LengthCase{"half_to_even_down", 15, 48000, 8000, 2},    // 2.5 -> 2
                                           LengthCase{"halved", 4, 4, 2, 2}, LengthCase{"doubled", 2, 1, 2, 4},
                                           // negative: caller makes it empty
                                           LengthCase{"negative_rate", 10, 16000, -16000, -10},
                                           LengthCase{"billion_samples", 1'000'000'000, 44100, 48000, 1'088'435'374}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero source rate would divide by zero, so both versions return no value.
TEST(ResampledLength, ZeroSourceRateHasNoLength) {
    EXPECT_FALSE(resampled_length(10, 0, 16000).has_value());
    EXPECT_FALSE(resampled_length_real(10, 0.0, 16000.0).has_value());
}

TEST(ResampledLength, CountsBeyondInt64Saturate) {
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    // 4 × 2^62 = 2^64 exceeds int64 and gives the maximum, while a negative source rate saturates
    // to the minimum.
    EXPECT_EQ(*resampled_length(4, 1, std::int64_t{1} << 62), big);
    EXPECT_EQ(*resampled_length(4, -1, std::int64_t{1} << 62), std::numeric_limits<std::int64_t>::min());
}

TEST(ResampledLength, RealRatesInDoubleArithmetic) {
    EXPECT_EQ(*resampled_length_real(160, 48000.0, 16000.0), 53.0);
    EXPECT_EQ(*resampled_length_real(15, 48000.0, 8000.0), 2.0);  // 2.5: ties to even
    // 1000 × 16000 / 22050.5 ≈ 725.6 rounds to 726, and a NaN rate yields NaN rather than no
    // value.
    EXPECT_EQ(*resampled_length_real(1000, 22050.5, 16000.0), 726.0);
    EXPECT_TRUE(std::isnan(*resampled_length_real(10, std::nan(""), 16000.0)));
}

TEST(ResampleLinear, WorkedExamples) {
    // Output j reads input position j × src / dst. Halving takes inputs 0 and 2. Doubling reads
    // positions 0, 0.5, 1 and 1.5, and 1.5 lies past the last input, so it holds 10.
    EXPECT_EQ(resample<std::int32_t>({0, 10, 20, 30}, 4, 2), (std::vector<std::int32_t>{0, 20}));
    EXPECT_EQ(resample<std::int32_t>({0, 10}, 1, 2), (std::vector<std::int32_t>{0, 5, 10, 10}));
    // Integer output truncates toward zero; float keeps the midpoint.
    EXPECT_EQ(resample<std::int16_t>({0, 1}, 1, 2), (std::vector<std::int16_t>{0, 0, 1, 1}));
    EXPECT_EQ(resample<float>({0.f, 1.f}, 1, 2), (std::vector<float>{0.f, 0.5f, 1.f, 1.f}));
    EXPECT_EQ(resample<std::int16_t>({0, -1}, 1, 2), (std::vector<std::int16_t>{0, 0, -1, -1}));
}

TEST(ResampleLinear, SingleSampleHoldsAndExtremesFit) {
    EXPECT_EQ(resample<std::int16_t>({-7}, 8000, 24000), (std::vector<std::int16_t>{-7, -7, -7}));
    auto up = resample<std::int16_t>({32767, -32768, 32767}, 16000, 48000);
    ASSERT_EQ(up.size(), 9u);
    // Interpolating between the int16 extremes must stay inside the output type.
    for (auto v : up) EXPECT_TRUE(v >= -32768 && v <= 32767);
    EXPECT_EQ(up.front(), 32767);
    EXPECT_EQ(up.back(), 32767);
}

TEST(ResampleLinear, DownsampleOfARampStaysOnTheRamp) {
    std::vector<double> ramp(480);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    auto out = resample<double>(ramp, 48000, 16000);
    ASSERT_EQ(out.size(), 160u);
    // With 480 inputs and 160 outputs, output j sits at input 3j, so a ramp maps exactly.
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], 3.0 * j, 1e-9);
}

TEST(PcmConversion, ScalesInFloat32) {
    const std::int16_t in[] = {0, 32767, -32767, -32768, 16384};
    float out[5];
    to_f32_scaled(in, 5, 32767.0f, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    // -32768 / 32767 is slightly below -1 and is not clamped.
    EXPECT_EQ(out[3], -32768.0f / 32767.0f);
    EXPECT_EQ(out[4], 16384.0f / 32767.0f);
}

TEST(PcmConversion, BytesToSeconds) {
    // Samples are 2 bytes, so 16000 bytes at 16000 Hz are 8000 samples, or 0.5 s, and 9600 bytes
    // at 48000 Hz are 0.1 s.
    EXPECT_DOUBLE_EQ(pcm_bytes_seconds(16000, 16000), 0.5);
    EXPECT_DOUBLE_EQ(pcm_bytes_seconds(0, 16000), 0.0);
    EXPECT_DOUBLE_EQ(pcm_bytes_seconds(10, 0), 5.0);  // a rate of 0 counts as 1
    EXPECT_DOUBLE_EQ(pcm_bytes_seconds(9600, 48000), 0.1);
}

TEST(PcmConversion, InputRatesTaken) {
    // Rates from 4000 to 384000 Hz inclusive are taken, fractional ones too. Zero, negatives, NaN
    // and infinities are not.
    for (double hz : {4000.0, 8000.0, 16000.0, 22050.5, 48000.0, 384000.0}) EXPECT_TRUE(input_rate_ok(hz)) << hz;
    for (double hz : {0.0, 3.0, 3999.99, -8000.0, 384000.01, std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(input_rate_ok(hz)) << hz;
}
