// Detail motion sampler: flow-noise draws, column placement and the float
// type of the de-standardised rows.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "../scripted_random.h"
#include "unified/motion/detail_motion.h"
#include "unified/errors.h"

using namespace orvane::unified;
using orvane::unified::testing::ScriptedRandom;

namespace {

// Records every input and fills outputs with distinct numbers, det positive (0.5 + i) and flow
// negative (-1 - i), so a column's value shows which graph wrote it and from which position.
class FakeGraphs : public DetGraphs {
public:
    DetSettings s;
    // Copy of the first flow_D noise values handed to each run_flow call.
    std::vector<std::vector<float>> x0s;
    std::vector<DetInputs> inputs;

    DetSettings settings() override { return s; }
    void run_det(const DetInputs& in, std::size_t nd, std::vector<float>& xo) override {
        inputs.push_back(in);
        xo.assign(C * nd, 0.0f);
        for (std::size_t i = 0; i < xo.size(); ++i) xo[i] = 0.5f + float(i);
    }
    void run_flow(const float* x0, std::size_t flow_D, std::size_t nf, std::vector<float>& rows) override {
        x0s.emplace_back(x0, x0 + flow_D);
        rows.assign(C * nf, 0.0f);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = -1.0f - float(i);
    }
};

// Plays back queued vectors one per take, first in first out, and throws IndexError once the queue
// runs dry.
class Tape : public FlowTape {
public:
    std::deque<std::vector<float>> v;
    void take(float* out, std::size_t n) override {
        if (v.empty()) throw IndexError("pop from empty list");
        std::copy(v.front().begin(), v.front().begin() + n, out);
        v.pop_front();
    }
};

// Every det value is 0.1f.
struct ConstGraphs : FakeGraphs {
    void run_det(const DetInputs&, std::size_t nd, std::vector<float>& xo) override { xo.assign(C * nd, 0.1f); }
};

ColumnStat stat(std::vector<double> v, bool wide) { return ColumnStat{std::move(v), wide}; }

DetSettings flow_settings() {
    DetSettings s;
    s.W = 2;
    s.F = 5;
    s.det_dims = {0, 1, -3};  // -3 is column 2
    // Column 2 is in both lists and column 4 in neither, which the column-placement test relies
    // on; flow_D = 3 is how many noise values each token asks for.
    s.flow_dims = {2, 3};
    s.flow_D = 3;
    s.has_flow = true;
    return s;
}

const std::vector<float> kFeat(kTokenFeatures, 0.25f);

}  // namespace

TEST(DetailMotion, SeededFlowNoiseIsOneNormalDrawPerToken) {
    auto rng = std::make_unique<ScriptedRandom>();
    ScriptedRandom* r = rng.get();
    r->normals = {0.1, 0.2, 0.3, 1.0 / 3.0, 2.0, 3.0};
    // Zero mean and unit scale for the de-standardising statistics.
    DetailMotion d(stat({0.0}, false), stat({1.0}, false), std::move(rng), nullptr);
    FakeGraphs g;
    g.s = flow_settings();
    d.step(g, kFeat.data());
    d.step(g, kFeat.data());
    // Each token draws flow_D = 3 normals in one call; the second token gets the next three
    // scripted values, narrowed to float.
    EXPECT_EQ(r->calls, (std::vector<std::string>{"normal:3", "normal:3"}));
    EXPECT_EQ(g.x0s[1], (std::vector<float>{float(1.0 / 3.0), 2.0f, 3.0f}));

    g.s.has_flow = false;  // no flow graph: nothing is drawn
    d.step(g, kFeat.data());
    EXPECT_EQ(r->calls.size(), 2u);
}

TEST(DetailMotion, ARecordingIsTheOnlySourceOnceGiven) {
    auto rng = std::make_unique<ScriptedRandom>();
    ScriptedRandom* r = rng.get();
    auto tape = std::make_unique<Tape>();
    tape->v = {{7.0f, 8.0f, 9.0f}};
    DetailMotion d(stat({0.0}, false), stat({1.0}, false), std::move(rng), std::move(tape));
    FakeGraphs g;
    g.s = flow_settings();
    d.step(g, kFeat.data());
    EXPECT_EQ(g.x0s[0], (std::vector<float>{7.0f, 8.0f, 9.0f}));
    // The tape is now empty: the step throws IndexError instead of falling back to the random
    // source, which stays uncalled.
    EXPECT_THROW(d.step(g, kFeat.data()), IndexError);
    EXPECT_TRUE(r->calls.empty());
    EXPECT_EQ(d.feats().size(), 2u);  // no roll-back of the failed token's features
    // hist only gains a row when a step completes, so the failed token added none.
    EXPECT_EQ(d.hist().size(), 1u);
}

TEST(DetailMotion, FlowColumnsAreWrittenAfterDetColumns) {
    auto rng = std::make_unique<ScriptedRandom>();
    rng->normals.assign(3, 0.0);
    DetailMotion d(stat({0.0}, false), stat({1.0}, false), std::move(rng), nullptr);
    FakeGraphs g;
    g.s = flow_settings();
    d.step(g, kFeat.data());
    // The last token's assembled block, C rows of F = 5 values each.
    const auto& x = d.hist().back();
    for (std::size_t r = 0; r < std::size_t(C); ++r) {
        // det wrote C rows of three values, so det dim j of row r is 0.5 + 3r + j; flow rows hold
        // two values, giving -1 - 2r - j.
        EXPECT_EQ(x[r * 5 + 0], 0.5f + float(r * 3));
        EXPECT_EQ(x[r * 5 + 1], 1.5f + float(r * 3));
        EXPECT_EQ(x[r * 5 + 2], -1.0f - float(r * 2));  // in both lists: the flow value
        EXPECT_EQ(x[r * 5 + 3], -2.0f - float(r * 2));
        EXPECT_EQ(x[r * 5 + 4], 0.0f);                  // in neither
    }
    // With F = 5 the index 5 is past the end, while -3 was accepted above.
    g.s.det_dims = {5};
    EXPECT_THROW(d.step(g, kFeat.data()), IndexError);
}

TEST(DetailMotion, StatisticsDecideTheRowPrecision) {
    // 0.1f * 3.1 + 0.7: float32 arithmetic and float64 arithmetic differ here.
    const float xf = 0.1f;
    for (bool sd_wide : {false, true})
        for (bool mu_wide : {false, true}) {
            // A narrow statistic holds a float value widened to double.
            const double mu = mu_wide ? 0.7 : double(0.7f), sd = sd_wide ? 3.1 : double(3.1f);
            DetailMotion d(stat({mu}, mu_wide), stat({sd}, sd_wide), std::make_unique<ScriptedRandom>(), nullptr);
            ConstGraphs g;
            g.s.W = 1;
            g.s.F = 1;
            g.s.det_dims = {0};
            const DetRows r = d.step(g, kFeat.data());
            double want;
            // Mirrors x * sd + mu: the product is done in double only when sd is wide, the sum in
            // double when either is, everything in float otherwise.
            if (sd_wide)
                want = double(xf) * 3.1 + mu;
            else if (mu_wide)
                want = double(xf * 3.1f) + 0.7;
            else
                want = double(xf * 3.1f + 0.7f);
            // Rows are wide when either statistic is.
            EXPECT_EQ(r.wide, sd_wide || mu_wide);
            EXPECT_EQ(r.v[0], want) << sd_wide << mu_wide;
        }
}
