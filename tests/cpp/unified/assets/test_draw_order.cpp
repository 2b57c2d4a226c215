// Draw counts, kinds and order of the noise objects, against a scripted source.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../scripted_random.h"
#include "unified/assets/ar2.h"
#include "unified/assets/noise.h"

using namespace orvane::unified;
using orvane::unified::testing::ScriptedRandom;

namespace {

// Each Ar2 channel gets its own source, and the queue holds n copies of one value, so every batch
// a test asks for reads the same number.
std::unique_ptr<ScriptedRandom> normals(std::size_t n, double value) {
    auto r = std::make_unique<ScriptedRandom>();
    r->normals.assign(n, value);
    return r;
}

}  // namespace

// Each NumpyNoise call leaves one record on the source, in call order: code makes one choice over
// the 3 weights, u draws one uniform and x0 draws one batch of 3 normals. The choice of 2 comes
// back unchanged.
TEST(NumpyNoise, EachOperationIsOneCallOfItsKind) {
    auto src = std::make_unique<ScriptedRandom>();
    ScriptedRandom* s = src.get();
    s->choices = {2};
    // Just below 1 as a double, so the conversion to float32 lands on 1.0f itself.
    s->uniforms = {1.0 - 1e-12};
    s->normals = {0.5, -1.25, 3.0};
    NumpyNoise n(std::move(src));
    const double p[3] = {1.0, 1.0, 2.0};
    EXPECT_EQ(n.code(p, 3), 2);
    EXPECT_EQ(n.u(), 1.0f);  // rounds to the nearest float32
    float x[3];
    n.x0(x, 3);
    EXPECT_EQ(x[1], -1.25f);
    EXPECT_EQ(s->calls, (std::vector<std::string>{"choice:3", "random:1", "normal:3"}));
}

TEST(Ar2Noise, BurnInThenOneBatchPerChannelPerBlock) {
    std::vector<std::unique_ptr<RandomSource>> rng;
    std::vector<ScriptedRandom*> seen;
    for (int j = 0; j < 2; ++j) {
        auto r = normals(kAr2Burn + 3 * kAr2Block, 1.0);
        seen.push_back(r.get());
        rng.push_back(std::move(r));
    }
    Ar2Noise a({{0.0, 0.0, 2.0}, {0.5, 0.0, 1.0}}, std::move(rng));
    // Construction alone records one batch of 200 normals per channel.
    for (auto* s : seen) EXPECT_EQ(s->calls, (std::vector<std::string>{"normal:200"}));
    Ar2Rows r = a.rows(0, 1025);
    EXPECT_EQ(r.rows, 1025u);
    EXPECT_EQ(r.m, 2u);
    // Rows 0 to 1025 add two batches per channel. Asking again for rows 10 to 20, which are
    // already drawn, adds none.
    for (auto* s : seen) EXPECT_EQ(s->calls.size(), 3u);
    EXPECT_EQ(r.data[0], 2.0);  // white channel: sig times the draw
    a.rows(10, 20);
    for (auto* s : seen) EXPECT_EQ(s->calls.size(), 3u);
}

TEST(Ar2Noise, ReleasedRowsRaiseAndLeaveStateAlone) {
    std::vector<std::unique_ptr<RandomSource>> rng;
    rng.push_back(normals(kAr2Burn + 6 * kAr2Block, 0.1));
    Ar2Noise a({{0.9, 0.05, 1.0}}, std::move(rng));
    Ar2Rows early = a.rows(0, 8);
    const double first = early.data[0];
    // Asking for rows from 4097 moves b0 there and releases what lies below. Row 4096 is then out
    // of reach, and the failed call keeps b0 at 4097.
    a.rows(4097, 4100);
    EXPECT_EQ(a.b0(), 4097);
    EXPECT_THROW(a.rows(4096, 4100), std::out_of_range);
    EXPECT_EQ(a.b0(), 4097);
    EXPECT_EQ(early.data[0], first);  // the earlier result keeps its storage
}

TEST(Ar2Noise, EmptyRequestPastTheEndKeepsRowsAligned) {
    // A white channel over draws 0, 1, 2, ...: row t holds draw BURN + t.
    auto src = std::make_unique<ScriptedRandom>();
    for (std::size_t i = 0; i < kAr2Burn + 12 * kAr2Block; ++i) src->normals.push_back(double(i));
    std::vector<std::unique_ptr<RandomSource>> rng;
    rng.push_back(std::move(src));
    Ar2Noise a({{0.0, 0.0, 1.0}}, std::move(rng));
    // An end below the start gives zero rows but still moves b0 to 9000. held keeps b0 + held on a
    // block boundary, so the single row asked for next is draw kAr2Burn + 9000.
    EXPECT_EQ(a.rows(9000, 5).rows, 0u);
    EXPECT_EQ(a.b0(), 9000);
    EXPECT_EQ((a.b0() + std::int64_t(a.held())) % std::int64_t(kAr2Block), 0);
    EXPECT_EQ(a.rows(9000, 9001).data[0], double(kAr2Burn + 9000));
}
