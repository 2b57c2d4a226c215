// Eye-model core: timing slots, numpy-style interpolation, eyelid path, eye
// map and cross-eye calibration, and the blink model's draw order with a
// scripted generator.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../scripted_random.h"
#include "unified/eyes/blink_model.h"
#include "unified/eyes/blink_timing.h"
#include "unified/errors.h"
#include "unified/eyes/eyelid.h"
#include "unified/eyes/eyemap.h"
#include "unified/eyes/interp.h"
#include "unified/eyes/xcal.h"

namespace {

using namespace orvane::unified;
using orvane::unified::testing::ScriptedRandom;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SlotCase {
    const char* name;
    double tau;
    bool started;
    std::size_t slot;
};

class TauSlot : public ::testing::TestWithParam<SlotCase> {};

// tau_slot and tau_feat must agree: the feature row is one-hot at the slot and zero everywhere
// else.
TEST_P(TauSlot, EdgesStartTheirBin) {
    const auto c = GetParam();
    EXPECT_EQ(tau_slot(c.tau, c.started), c.slot);
    float x[kTauFeatures];
    tau_feat(c.tau, c.started, x);
    for (std::size_t i = 0; i < kTauFeatures; ++i) EXPECT_EQ(x[i], i == c.slot ? 1.0f : 0.0f);
}

// Started frames use the slot 13 above the unstarted one: tau 0 gives 0, or 13 once started. 124
// is still slot 11, while 125 started is 25, and 1e9 started is 25 as well.
INSTANTIATE_TEST_SUITE_P(Bins, TauSlot,
                         ::testing::Values(SlotCase{"first_edge", 0, false, 0}, SlotCase{"first_edge_started", 0, true, 13},
                                           SlotCase{"second_edge", 4, false, 1}, SlotCase{"below_edge_125", 124, false, 11},
                                           SlotCase{"edge_125_started", 125, true, 25},
                                           SlotCase{"below_last_edge", 999999999, false, 12},
                                           SlotCase{"last_edge_started", 1e9, true, 25},
                                           SlotCase{"between_edges", 37.5, false, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TauSlot, RefusesNegativeAndNaN) {
    EXPECT_THROW(tau_slot(-1, false), std::invalid_argument);
    EXPECT_THROW(tau_slot(kNaN, true), std::invalid_argument);
}

// Values below 0 or above 3 take the end values and knots give their own value. 2.0 lies halfway
// from 20 to 40, and NaN stays NaN.
TEST(Interp, HeldEndsKnotsAndNaN) {
    const double xp[] = {0.0, 1.0, 3.0};
    const double fp[] = {10.0, 20.0, 40.0};
    const double x[] = {-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 9.0, kNaN};
    double out[8];
    interp(x, 8, 1, xp, fp, 3, out, 1);
    const double want[] = {10.0, 10.0, 15.0, 20.0, 30.0, 40.0, 40.0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_TRUE(std::isnan(out[7]));
    // A single point: below, at (also for NaN) and above it.
    const double one_x[] = {-1.0, 2.0, kNaN, 5.0};
    const double p0[] = {2.0}, f0[] = {7.0};
    double one[4];
    interp(one_x, 4, 1, p0, f0, 1, one, 1);
    for (double v : one) EXPECT_EQ(v, 7.0);
}

TEST(EyelidPath, RefusesTablesItCannotServe) {
    std::vector<double> d(3 * 2, 1.0);
    // Each call differs from an accepted table in one input: a first knot of 0.1, two knots for
    // three rows, three slopes, and a table of a single row.
    EXPECT_THROW(EyelidPath(d, 3, 2, {0.1, 0.5, 1.0}, {0.0}), std::invalid_argument);
    EXPECT_THROW(EyelidPath(d, 3, 2, {0.0, 1.0}, {0.0}), std::invalid_argument);
    EXPECT_THROW(EyelidPath(d, 3, 2, {0.0, 0.5, 1.0}, {0.0, 0.0, 0.0}), std::invalid_argument);
    EXPECT_THROW(EyelidPath({1.0, 1.0}, 1, 2, {0.0}, {0.0}), std::invalid_argument);
}

TEST(EyelidPath, ThreeRegions) {
    // Rows at knots 0, 1, 2; slope 10 beyond.
    EyelidPath path({0.0, 0.0, 2.0, 4.0, 3.0, 8.0}, 3, 2, {0.0, 1.0, 2.0}, {10.0});
    const double p[] = {-0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, kNaN};
    double out[16];
    path.eval(p, 8, 1, out);
    // Below the first knot the first segment extends, so -0.5 gives (-1, -2). Past the last knot
    // both columns rise at slope 10, so 2.5 gives (8, 13), and NaN gives NaN in both columns.
    const double want[] = {-1.0, -2.0, 0.0, 0.0, 1.0, 2.0, 2.0, 4.0, 2.5, 6.0, 3.0, 8.0, 8.0, 13.0};
    for (int i = 0; i < 14; ++i) EXPECT_DOUBLE_EQ(out[i], want[i]) << i;
    EXPECT_TRUE(std::isnan(out[14]) && std::isnan(out[15]));
}

TEST(EyeMapCore, KnotsRestAndCap) {
    // Left: slow rise then a jump; right: a dip.
    const double e[] = {0.1, 0.1, 0.1008, 0.3, 0.1016, 0.2, 0.1024, 0.6, 0.5, 0.6};
    const double P[] = {0, 1, 2, 3, 4};
    // Five rows of keys for two eyes against positions 0 .. 4, with 0.55 as the last argument.
    EyeMap em(e, 5, 2, P, 5, 0.55);
    // The left keys 0.1008, 0.1016 and 0.1024 become no knots, leaving 0.1 at 0 and 0.5 at 4. The
    // right eye keeps 0.3 at 1 and 0.6 at 3 and skips the dip to 0.2 and the repeated 0.6.
    EXPECT_EQ(em.knots()[0].ek, (std::vector<double>{0.1, 0.5}));
    EXPECT_EQ(em.knots()[0].pk, (std::vector<double>{0.0, 4.0}));
    EXPECT_EQ(em.knots()[1].ek, (std::vector<double>{0.1, 0.3, 0.6}));
    EXPECT_EQ(em.knots()[1].pk, (std::vector<double>{0.0, 1.0, 3.0}));
    // A holds 0.5 for the left eye and 0.55 for the right, whose keys reach 0.6.
    EXPECT_EQ(em.A()[0], 0.5);
    EXPECT_EQ(em.A()[1], 0.55);
    // One column, or four positions for five rows, is out of range.
    EXPECT_THROW(EyeMap(e, 5, 1, P, 5), std::out_of_range);
    EXPECT_THROW(EyeMap(e, 5, 2, P, 4), std::out_of_range);
}

TEST(XCalCore, MessageCountsOneLessThanTheKeys) {
    const double P[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const double m[] = {1, 2, 3, 4, 5, 6, 7, 8};
    try {
        // With keys {6} and 8 positions the message asks for 7; with 0 positions it asks for -1.
        XCal(m, {6}, P, 8);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "xcal_m must hold 7 finite floats");
    }
    const double bad[] = {1, 2, kNaN, 4, 5, 6, 7};
    // A NaN among the seven values is refused too.
    EXPECT_THROW(XCal(bad, {7}, P, 8), std::invalid_argument);
    try {
        XCal(m, {0}, P, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "xcal_m must hold -1 finite floats");
    }
}

// ---- blink model ----------------------------------------------------------------

// Keys equal to the blink profile for both eyes.
struct ProfileKeys : EyeKeys {
    // The number of following key calls that throw, so a test can check what a failed release
    // leaves behind.
    int fail = 0;
    void key(const double* f, std::size_t T, std::vector<double>& out) override {
        if (fail > 0) {
            --fail;
            throw std::runtime_error("eye map down");
        }
        out.resize(T * 2);
        // Both eyes get the frame's profile value as their key.
        for (std::size_t t = 0; t < T; ++t) out[2 * t] = out[2 * t + 1] = f[t];
    }
};

struct ZeroNoise : EyeNoiseRows {
    void rows(std::int64_t t0, std::int64_t t1, std::vector<double>& out, std::size_t& cols) override {
        cols = 1;
        // One column of zeros per requested row, so the noise adds nothing to the output.
        out.assign(static_cast<std::size_t>(t1 - t0), 0.0);
    }
};

struct Rig {
    // These point into collaborators that the model owns, and they stay valid only while the model
    // lives.
    ScriptedRandom* rng = nullptr;
    ProfileKeys* keys = nullptr;
    std::unique_ptr<BlinkModel> model;
};

// A fit whose hazard is 1 (shift 800) or 0 (shift -1e6), one feature column
// plus fe, one window, two library profiles (one flutter); `edit` may change
// the fit before the model is built.
Rig rig(double shift, std::int64_t REF, std::optional<double> q, std::vector<bool> flut = {true, false},
        const std::function<void(BlinkFit&)>& edit = {}) {
    BlinkFit fit;
    fit.aw = {{-3, 1}};
    // Weights for the tau slots plus the one feature column and fe, all zero, so the shift alone
    // sets the hazard.
    const std::size_t D = kTauFeatures + 2;
    fit.w.assign(D, 0.0);
    fit.mu_x.assign(D, 0.0);
    fit.sd_x.assign(D, 1.0);
    fit.q = q;
    fit.REF = REF;
    fit.NX = 3;
    fit.L = flut.size();
    fit.lib.clear();
    // Each profile is three values (NX = 3): 0.5, 1.5 + i and 0.0.
    for (std::size_t i = 0; i < fit.L; ++i) fit.lib.insert(fit.lib.end(), {0.5, 1.5 + i, 0.0});
    fit.pre.assign(fit.L, 0.1);
    fit.flut = flut;
    fit.B.assign(36, 0.0);
    fit.V.assign(12, 0.0);
    fit.m = 1;
    if (edit) edit(fit);
    Rig r;
    auto rng = std::make_unique<ScriptedRandom>();
    auto keys = std::make_unique<ProfileKeys>();
    r.rng = rng.get();
    r.keys = keys.get();
    BlinkModel::Collaborators co{std::move(rng), std::move(keys), std::make_unique<ZeroNoise>()};
    std::vector<double> d(3 * 12, 0.0);
    // A zero eyelid table of 12 columns at knots 0, 1 and 2.
    r.model = std::make_unique<BlinkModel>(std::move(fit), std::array<double, 2>{0.1, 0.1},
                                           std::vector<double>{0.0, 1.0, 2.0}, EyelidPath(d, 3, 12, {0.0, 1.0, 2.0}, {0.0}),
                                           shift, 0.95, 64, std::move(co));
    return r;
}

void feed(BlinkModel& m, std::size_t T) {
    // Every motion value is 0.25, with one profile column of 1.0 and an fe of 2.0 per frame.
    std::vector<float> rows(T * kMotionCols, 0.25f);
    std::vector<double> fp(T, 1.0), fe(T, 2.0);
    m.add(rows.data(), T, kMotionCols, fp.data(), 1, T, fe.data(), T);
}

TEST(BlinkModelSizes, WindowsAndFeaturesBeyondAnyFitAreRefused) {
    const std::vector<std::pair<std::string, std::function<void(BlinkFit&)>>> cases = {
        {"window start", [](BlinkFit& f) { f.aw = {{-(std::int64_t{1} << 40), 1}}; }},
        {"window end", [](BlinkFit& f) { f.aw = {{0, std::numeric_limits<std::int64_t>::max()}}; }},
        {"65 windows", [](BlinkFit& f) { f.aw.assign(65, {-3, 1}); }},
        {"257 features per window", [](BlinkFit& f) { f.w.assign(kTauFeatures + 257, 0.0); }},
    };
    // A start of -2^40, an end of int64 max, 65 windows and 257 features per window each exceed a
    // limit and must throw at construction.
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(rig(0.0, 3, std::nullopt, {true, false}, edit), ValueError);
    }
    // The largest allowed are built.
    rig(0.0, 3, std::nullopt, {true, false}, [](BlinkFit& f) {
        f.aw = {{-(1 << 15), 1 << 15}};
        f.w.assign(kTauFeatures + 256, 0.0);
    });
}

TEST(BlinkModelSizes, TooManyFeaturesPerFrameAndFarProfilesAreRefusedWithoutChange) {
    Rig r = rig(-1e6, 3, std::nullopt);
    const std::size_t T = 2, nfp = 256;  // 257 with fe
    std::vector<float> rows(T * kMotionCols, 0.0f);
    std::vector<double> fp(T * nfp, 1.0), fe(T, 2.0);
    // 256 profile columns plus fe make 257 features per frame. The refused add leaves n at 0 and
    // sets no cs.
    EXPECT_THROW(r.model->add(rows.data(), T, kMotionCols, fp.data(), nfp, T, fe.data(), T), ValueError);
    EXPECT_EQ(r.model->n(), 0);
    EXPECT_FALSE(r.model->has_cs());
    // A profile frame so far that its buffer size overflows.
    const std::size_t before = r.model->f().size();
    // Using int64 max as a frame makes the buffer size overflow, and f keeps its size.
    EXPECT_THROW(r.model->f_need(std::numeric_limits<std::int64_t>::max()), ValueError);
    EXPECT_EQ(r.model->f().size(), before);
}

TEST(BlinkModelDraws, OrderPerOnsetAndNoneInRefractoryFrames) {
    struct Case {
        std::optional<double> q;
        std::vector<bool> flut;
        std::vector<std::string> per_onset;
    };
    const std::vector<Case> cases = {
        {0.5, {true, false}, {"random:1", "random:1", "integers:0:1:1"}},
        {std::nullopt, {true, false}, {"random:1", "integers:0:1:1"}},
        {0.5, {false, false}, {"random:1", "integers:0:2:1"}},
    };
    for (const auto& c : cases) {
        Rig r = rig(800.0, 3, c.q, c.flut);
        // Each onset may read two uniforms and one integer, and the queue holds enough for three
        // onsets.
        for (int i = 0; i < 3; ++i) {
            r.rng->uniforms.insert(r.rng->uniforms.end(), {0.5, 0.9});
            r.rng->ints.push_back(0);
        }
        feed(*r.model, 7);
        r.model->hazard();
        // With hazard 1 and REF 3, seven frames give onsets at 0, 3 and 6, and the frames in
        // between draw nothing.
        EXPECT_EQ(r.model->on(), (std::vector<std::int64_t>{0, 3, 6}));
        std::vector<std::string> want;
        for (int i = 0; i < 3; ++i) want.insert(want.end(), c.per_onset.begin(), c.per_onset.end());
        // With q set and a flutter profile in the library, each onset draws a second uniform and
        // then integers 0:1. Without q the second uniform is gone, and with no flutter profile the
        // integer draw becomes 0:2.
        EXPECT_EQ(r.rng->calls, want);
    }
}

TEST(BlinkModelDraws, ZeroHazardStillDrawsOneUniformPerFrame) {
    Rig r = rig(-1e6, 3, 0.5);
    r.rng->uniforms.assign(5, 0.0);
    feed(*r.model, 5);
    r.model->hazard();
    // Frames with zero hazard still draw one uniform each, five in all, and no onset follows.
    EXPECT_EQ(r.rng->calls, std::vector<std::string>(5, "random:1"));
    EXPECT_EQ(r.model->n_on(), 0);
}

TEST(BlinkModelDraws, EmptyPoolFailsAfterTheDraws) {
    Rig r = rig(800.0, 3, std::nullopt, {true, true});
    r.rng->uniforms.push_back(0.5);
    feed(*r.model, 2);
    // Every profile flutters and q is unset, so hazard throws after drawing its uniform; th is
    // left at 1 and no onset is kept.
    EXPECT_THROW(r.model->hazard(), std::invalid_argument);
    EXPECT_EQ(r.model->th(), 1);
    EXPECT_EQ(r.model->n_on(), 0);
}

TEST(BlinkModelRelease, ProfileKeysChooseWithHysteresisAndFailureKeepsQueue) {
    // REF 100 keeps a single onset, at frame 0, across the four frames.
    Rig r = rig(800.0, 100, std::nullopt, {false, false});
    r.rng->uniforms.push_back(0.0);
    r.rng->ints.push_back(0);  // profile 0: 0.5, 1.5, 0.0
    feed(*r.model, 4);
    r.keys->fail = 1;
    const std::vector<std::int64_t> eye4 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The one failing key call makes pop throw: nothing is marked done and all 4 rows stay
    // pending.
    EXPECT_THROW(r.model->pop(eye4), std::runtime_error);
    EXPECT_EQ(r.model->done(), 0);
    EXPECT_EQ(r.model->pend().size(), 4 * kMotionCols);
    auto rel = r.model->pop(eye4);
    ASSERT_TRUE(rel);
    // 0.5: halfway, the lower; 1.5: best 1 at 0.5, previous 0 at 1.5: switch;
    // 0.0 twice: best 0.
    EXPECT_EQ(rel->sL, (std::vector<std::int64_t>{0, 1, 0, 0}));
    // The two eyes share their keys, so their choices are equal.
    EXPECT_EQ(rel->sL, rel->sR);
    EXPECT_EQ(r.model->done(), 4);
    // Everything has been released, so another pop returns nothing.
    EXPECT_FALSE(r.model->pop(eye4));
    // Eye columns: zero offsets and a zero table give 0; other columns pass.
    EXPECT_EQ(rel->rows[0], 0.0f);
    EXPECT_EQ(rel->rows[12], 0.25f);
}

}  // namespace
