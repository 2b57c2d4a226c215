/*
 * Checks the WSOLA helpers: the output length for a sample count and factor, the round trip
 * between floats and the integer working scale, and wsola_compress on short, constant and repeated
 * input. Each expected compressed sample is built as wsola_from_buf(wsola_to_buf(x)), so exact
 * compares hold even though the output is requantised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model_host/chain/constants.h"
#include "model_host/chain/wsola.h"

using namespace orvane::model_host;

TEST(Wsola, OutputLengths) {
    struct Case { size_t n; double factor; size_t out; };
    // Lengths round to nearest: 1 / 1.25 = 0.8 gives 1, 2 / 1.25 = 1.6 gives 2, and 3 / 1.25 = 2.4
    // gives 2. A negative, NaN or infinite factor gives an empty output rather than an error.
    for (auto c : {Case{44000, 1.25, 35200}, Case{0, 1.25, 0}, Case{1, 1.25, 1}, Case{2, 1.25, 2},
                   Case{3, 1.25, 2}, Case{100, -1.0, 0}, Case{100, NAN, 0}, Case{100, INFINITY, 0}}) {
        EXPECT_EQ(wsola_output_length(c.n, c.factor), c.out) << c.n << " " << c.factor;
    }
    // Only a zero factor throws.
    EXPECT_THROW(wsola_output_length(10, 0.0), std::domain_error);
}

TEST(Wsola, WorkingScaleRoundsHalvesUp) {
    struct Case { double in; float scaled; };
    // The scale is 2^24, so 1.0 maps to 16777216. 2^-25 scales to exactly 0.5 and becomes 1, while
    // its negative becomes 0, so halves round toward positive infinity. 5.0 and -infinity clamp to
    // plus or minus 2^24.
    for (auto c : {Case{1.0, 16777216.0f}, Case{-1.0, -16777216.0f}, Case{0.5, 8388608.0f},
                   Case{std::ldexp(1.0, -25), 1.0f}, Case{-std::ldexp(1.0, -25), 0.0f},
                   Case{5.0, 16777216.0f}, Case{-INFINITY, -16777216.0f}}) {
        EXPECT_EQ(wsola_to_buf(c.in), c.scaled) << c.in;
    }
    EXPECT_EQ(wsola_from_buf(16777216.0f), 1.0f);
    EXPECT_EQ(wsola_from_buf(0.5f), std::ldexp(1.0f, -24));   // 0.5 rounds up to 1
    EXPECT_EQ(wsola_from_buf(-0.5f), 0.0f);
    // NaN survives both conversions instead of being clamped.
    EXPECT_TRUE(std::isnan(wsola_from_buf(wsola_to_buf(NAN))));
}

TEST(Wsola, ShortInputIsTheRequantisedStart) {
    // Fewer than 1121 output samples: block 0 alone, no search, no fade.
    std::vector<float> in(1400), out(1120);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * i) * 0.7f + 1e-9f * i;
    WsolaScratch s;
    // The 1120 outputs stay under the 1121 named above.
    wsola_compress(in.data(), in.size(), out.data(), s);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], wsola_from_buf(wsola_to_buf(in[i]))) << i;
}

TEST(Wsola, ConstantInputStartsEveryBlockAtTheEarliestCandidate) {
    // All scores tie at 0, so block b copies input from 1400b - 117: with a
    // ramp placed after the constant part, block 1's body shows where it read.
    std::vector<float> in(44000, 0.25f), out(TEMPO_SAMPLES);
    for (size_t i = 1709; i < in.size(); ++i) in[i] = static_cast<float>(i) / 65536.0f;
    WsolaScratch s;
    wsola_compress(in.data(), in.size(), out.data(), s);
    // Block 1 starts at output 1120 and reads from input 1400 - 117 = 1283. Past its first 192
    // samples, the 928 compared outputs come from inputs 1475..2402, and these cross the ramp at
    // 1709 (k = 234). Any other start offset would therefore fail.
    for (size_t k = 0; k < 928; ++k) {
        ASSERT_EQ(out[1120 + 192 + k], wsola_from_buf(wsola_to_buf(in[1283 + 192 + k]))) << k;
    }
}

TEST(Wsola, ScratchIsReusedAcrossCalls) {
    std::vector<float> in(44000), a(TEMPO_SAMPLES), b(TEMPO_SAMPLES);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.003f * i * (1 + i % 7));
    WsolaScratch s;
    wsola_compress(in.data(), in.size(), a.data(), s);
    // Keeps the scratch buffer's address, so the second call can be shown to reuse the storage and
    // to give the same output.
    const float* mem = s.padded.data();
    wsola_compress(in.data(), in.size(), b.data(), s);
    EXPECT_EQ(mem, s.padded.data());
    EXPECT_EQ(a, b);
}
