// Head-rotation generator: what happens within a token and in which order,
// and rows that do not depend on when the caches are compacted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "unified/errors.h"
#include "unified/motion/head_rotation.h"

using namespace orvane::unified;

namespace {

// Graphs and noise of a test: increments and log values that depend on the
// token and the history window, so a misplaced window changes every later row.
class FakeIO : public HeadIO {
public:
    std::vector<std::string> calls;
    std::vector<std::int64_t> toks;
    std::vector<float> k0s, lprevs;
    std::int64_t next_code = 0;
    float feedback = 0.0f;

    void run_ctx(const HeadCtxInputs& in) override {
        calls.push_back("ctx");
        toks.push_back(in.tok);
        k0s.push_back(in.k0);
        lprevs.push_back(in.lprev);
        feedback = 0.0f;
        // Weighs shist by 0.25 and fhist by 0.125 over S * 3 entries; the sum feeds the next draw,
        // so a shift in either window alters later rows.
        for (std::int64_t i = 0; i < in.S * 3; ++i) feedback += in.shist[i] * 0.25f + in.fhist[i] * 0.125f;
    }
    std::int64_t code() override {
        calls.push_back("code");
        // Codes come out as 1, 2, 3 and so on.
        return ++next_code;
    }
    void noise_u() override { calls.push_back("u"); }
    void noise_x0(std::int64_t n) override { calls.push_back("x0:" + std::to_string(n)); }
    HeadDrawOut run_draw(std::int64_t code, float lpn, std::size_t nkf, std::size_t nk) override {
        calls.push_back("draw");
        const double t = double(toks.back());
        HeadDrawOut d;
        for (std::size_t i = 0; i < nkf * 3; ++i)
            d.dfa.v.push_back(float(0.01 * std::sin(t + double(i)) + feedback * 0.01f));
        for (std::size_t i = 0; i < nk * 3; ++i)
            d.dsl.v.push_back(float(0.02 * std::cos(0.7 * t + double(i)) - feedback * 0.02f + 0.001 * double(code)));
        // Makes each token's lprev a known function of the previous one.
        d.lk = lpn * 0.5f - 1.0f;
        return d;
    }
};

// The refusal test changes these one at a time; nkf = 4 and Lc = 3 are accepted while nkf = 5 and
// Lc = 0 are not.
HeadSettings settings() {
    HeadSettings s;
    s.p = 3;
    s.nk = 2;
    s.S = 3;
    s.D = 2;
    s.pf = 2;
    s.nkf = 4;
    s.ncode = 5;
    s.Lc = 3;
    return s;
}

std::vector<HeadRows> run(HeadRotation& h, int tokens, FakeIO& io) {
    std::vector<HeadRows> out;
    for (int i = 0; i < tokens; ++i) out.push_back(h.step(io));
    return out;
}

}  // namespace

TEST(HeadRotation, OrderWithinATokenAndCodeSchedule) {
    HeadRotation h(settings(), -4.0f, -2.0f, 0.5f, 1024, 64);
    FakeIO io;
    run(h, 4, io);
    // With Lc = 3 a code is asked for on tokens 0 and 3 only, after ctx and before that token's u
    // and x0 noise.
    const std::vector<std::string> code_token{"ctx", "code", "u", "x0:19", "draw"}, plain{"ctx", "u", "x0:19", "draw"};
    std::vector<std::string> want;
    for (int k = 0; k < 4; ++k) {
        const auto& w = k % 3 == 0 ? code_token : plain;
        want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_EQ(io.calls, want);
    EXPECT_EQ(io.toks, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // k0 is 1 only on the first token.
    EXPECT_EQ(io.k0s, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(io.lprevs[0], -4.0f);
    // Token 1's lprev comes from the first draw: lpn = (-4 - (-2)) / 0.5 = -4, and lk = -4 * 0.5 -
    // 1 = -3.
    EXPECT_EQ(io.lprevs[1], ((-4.0f - -2.0f) / 0.5f) * 0.5f - 1.0f);
    // Two codes were drawn, the second valued 2; k counts the four steps.
    EXPECT_EQ(h.code(), 2);
    EXPECT_EQ(h.k(), 4);
}

TEST(HeadRotation, CodesOffNeverAskTheNoiseForOne) {
    HeadSettings s = settings();
    s.ncode = 0;
    s.Lc = 0;  // plays no part when codes are off
    HeadRotation h(s, 0.0f, 0.0f, 1.0f, 16, 2);
    FakeIO io;
    run(h, 5, io);
    for (const auto& c : io.calls) EXPECT_NE(c, "code");
    EXPECT_EQ(h.code(), 0);
}

TEST(HeadRotation, FirstFrameIsZero) {
    HeadRotation h(settings(), 0.0f, 0.0f, 1.0f, 16, 2);
    FakeIO io;
    const HeadRows r = h.step(io);
    // The first row is 0 in all three columns even though the fake draw returns nonzero
    // increments.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r[c], 0.0);
}

class Compaction : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Compaction, RowsAreTheSameForAnyCacheSize) {
    const auto [cap, keep] = GetParam();
    // Cap 4096 with keep 0 never fills in 60 tokens, so big is the uncompacted reference.
    HeadRotation big(settings(), 0.0f, 0.0f, 1.0f, 4096, 0), small(settings(), 0.0f, 0.0f, 1.0f, cap, keep);
    FakeIO a, b;
    const auto want = run(big, 60, a), got = run(small, 60, b);
    // Rows must match exactly, not within a tolerance: compaction may not change any arithmetic.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "token " << i;
    EXPECT_EQ(b.toks, a.toks);
    // kb > 0 shows compaction ran, and k - kb stays within cap.
    EXPECT_GT(small.kb(), 0);
    EXPECT_LE(small.k() - small.kb(), cap);
}

// Cases cover keep = 0, keep = cap - 1 and the smallest cap of 2.
INSTANTIATE_TEST_SUITE_P(CapKeep, Compaction,
                         ::testing::Values(std::make_tuple(8, 2), std::make_tuple(5, 0), std::make_tuple(2, 1),
                                           std::make_tuple(7, 6), std::make_tuple(2, 0)),
                         [](const auto& info) {
                             return "cap" + std::to_string(std::get<0>(info.param)) + "_keep" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(HeadRotation, CompactionRunsWhenTheCacheIsFull) {
    HeadRotation h(settings(), 0.0f, 0.0f, 1.0f, 10, 3);
    FakeIO io;
    run(h, 9, io);
    EXPECT_EQ(h.kb(), 0);
    h.step(io);  // k - kb = 9 = cap - 1 before this token
    // The token that fills the cache compacts it: kb jumps from 0 to 6 and k - kb drops to 4, one
    // more than keep.
    EXPECT_EQ(h.kb(), 6);
    EXPECT_EQ(h.k() - h.kb(), 4);
}

TEST(HeadRotation, RefusesSettingsThatLeaveTheCaches) {
    struct Case {
        HeadSettings s;
        std::int64_t cap, keep;
    };
    std::vector<Case> cases;
    // Starts from the accepted settings and changes one field, so each case is refused for that
    // field alone.
    auto with = [](auto f) {
        HeadSettings s = settings();
        f(s);
        return s;
    };
    // keep must stay below cap and not be negative, and cap 0 is refused.
    cases.push_back({settings(), 4, 4});
    cases.push_back({settings(), 4, -1});
    cases.push_back({settings(), 0, 0});
    cases.push_back({with([](HeadSettings& s) { s.D = 0; }), 8, 1});
    cases.push_back({with([](HeadSettings& s) { s.nk = 0; }), 8, 1});
    cases.push_back({with([](HeadSettings& s) { s.nkf = 5; }), 8, 1});
    cases.push_back({with([](HeadSettings& s) { s.S = -1; }), 8, 1});
    cases.push_back({with([](HeadSettings& s) { s.p = 0; }), 8, 1});
    // Lc = 0 is refused here because ncode stays 5; with codes off it was accepted.
    cases.push_back({with([](HeadSettings& s) { s.Lc = 0; }), 8, 1});
    for (const auto& c : cases) EXPECT_THROW(HeadRotation(c.s, 0.0f, 0.0f, 1.0f, c.cap, c.keep), ValueError);
}

TEST(HeadRotation, RowsOutsideTheCacheAreAnIndexError) {
    HeadRotation h(settings(), 0.0f, 0.0f, 1.0f, 8, 1);
    std::vector<float> tiny(3 * 4, 1.0f);
    // The two calls differ only in the fourth argument: 2 gives IndexError, while 0 is refused as
    // a ValueError.
    EXPECT_THROW(h.rows(tiny.data(), 4, 2, 2, 3), IndexError);
    EXPECT_THROW(h.rows(tiny.data(), 4, 2, 0, 3), ValueError);
}
