/*
 * Produces detail motion one token at a time. step reads the settings afresh, slides the feature
 * window and builds right-aligned det inputs. It runs the det graph, and the flow graph when there
 * is one, and scatters their columns into a C x F normalised block. That block is stored as
 * history, then returned de-standardised by mu and sd. The free functions validate sizes,
 * statistics and column indices before anything is sized from them, and describe the graph inputs
 * the settings imply.
 */
#include "unified/motion/detail_motion.h"

#include <algorithm>
#include <string>

#include "unified/errors.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

namespace {

constexpr std::size_t kC = std::size_t(C);

// x * sd + mu for one value with numpy's promotion: float32 arithmetic unless
// a statistic's stored type widens it.
double destandardise(float x, double sd, bool sd_wide, double mu, bool mu_wide) {
    // With a float64 sd the whole expression is float64. Otherwise x * sd rounds to float32 first,
    // and only a float64 mu widens the addition.
    if (sd_wide) return double(x) * sd + mu;
    const float t = x * float(sd);
    if (mu_wide) return double(t) + mu;
    return double(t + float(mu));
}

}  // namespace

void check_stat(const ColumnStat& s, std::size_t F) {
    // One value is broadcast over every column; any length other than F or 1 is refused with
    // numpy's broadcast wording.
    if (s.v.size() != F && s.v.size() != 1)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(kC) + "," +
                         std::to_string(F) + ") (" + std::to_string(s.v.size()) + ",)");
}

void check_det_arrays(const DetSettings& s, const ColumnStat& mu, const ColumnStat& sd) {
    if (s.F < 0) throw ValueError("negative dimensions are not allowed");
    check_stat(sd, std::size_t(s.F));
    check_stat(mu, std::size_t(s.F));
    // Called only for its IndexError; flow columns are checked only when the pack has a flow
    // graph.
    for (std::int64_t i : s.det_dims) column_index(i, s.F);
    if (s.has_flow)
        for (std::int64_t i : s.flow_dims) column_index(i, s.F);
}

std::size_t column_index(std::int64_t i, std::int64_t F) {
    if (i < -F || i >= F)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 1 with size " + std::to_string(F));
    // For F = 5, index -1 maps to 4 and -5 maps to 0, while 5 and -6 throw.
    return std::size_t(i < 0 ? i + F : i);
}

void check_det_sizes(const DetSettings& s) {
    at_most(s.W, limits::kWindowTokens, "det_window");
    at_most(s.F, limits::kRowValues, "det_F");
    at_most(static_cast<std::int64_t>(s.det_dims.size()), limits::kRowValues, "the length of det_dims");
    at_most(static_cast<std::int64_t>(s.flow_dims.size()), limits::kRowValues, "the length of det_flow_dims");
    if (s.has_flow) at_most(s.flow_D, limits::kFlowNoise, "det_flow_D");
}

std::vector<GraphInput> det_graph_inputs(const DetSettings& s) {
    const std::string W = "det_window " + std::to_string(s.W);
    const std::int64_t c = C;
    std::vector<GraphInput> out = {
        {"det", "feat", {1, s.W * c, 3, 768}, W},
        {"det", "hist", {1, s.W, c * s.F}, W + " and det_F " + std::to_string(s.F)},
        {"det", "valid", {1, s.W}, W},
        {"det", "tokv", {1, s.W}, W},
    };
    if (s.has_flow) out.push_back({"det_flow", "x0", {1, s.flow_D}, "det_flow_D " + std::to_string(s.flow_D)});
    return out;
}

DetailMotion::DetailMotion(ColumnStat mu, ColumnStat sd, std::unique_ptr<RandomSource> rng,
                           std::unique_ptr<FlowTape> rec)
    : mu_(std::move(mu)), sd_(std::move(sd)), rng_(std::move(rng)), rec_(std::move(rec)) {}

void DetailMotion::x0(float* out, std::size_t n) {
    if (rec_) {
        // Once a recording was given the generator is never a fallback.
        rec_->take(out, n);
        return;
    }
    // The draw goes through a float64 buffer, and each value is rounded to float32 only when
    // copied out.
    draw_.resize(n);
    rng_->standard_normal(draw_.data(), n);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(draw_[i]);
}

void DetailMotion::build_inputs(std::int64_t W, std::int64_t F, DetInputs& in) const {
    const std::size_t w = std::size_t(W), f = std::size_t(F);
    // pad counts the empty slots at the front; it assumes K <= w, which step enforces before
    // calling.
    const std::size_t K = feats_.size(), pad = w - K;
    in.W = W;
    in.F = F;
    in.feat.assign(w * kTokenFeatures, 0.0f);
    for (std::size_t s = 0; s < K; ++s)
        std::copy(feats_[s].begin(), feats_[s].end(), in.feat.begin() + (pad + s) * kTokenFeatures);

    in.hist.assign(w * kC * f, 0.0f);
    in.valid.assign(w, 0);
    // Outputs of the tokens before the current one; each lies one slot after
    // its own token, so the newest fills the current token's slot.
    const std::size_t m = std::min(K, hist_.size());
    // Example: with W = 4 at the second token, the two features sit in slots 2 and 3. The single
    // history entry, the first token's output, goes to slot 3, and only valid[3] is 1.
    for (std::size_t j = 0; j < m; ++j) {
        const auto& e = hist_[hist_.size() - m + j];
        if (e.size() != kC * f)
            throw ValueError("could not broadcast a history entry of " + std::to_string(e.size()) +
                             " values into " + std::to_string(kC * f));
        const std::size_t slot = w - m + j;
        std::copy(e.begin(), e.end(), in.hist.begin() + slot * kC * f);
        in.valid[slot] = 1;
    }

    in.tokv.assign(w, 0);
    for (std::size_t s = pad; s < w; ++s) in.tokv[s] = 1;
}

DetRows DetailMotion::step(DetGraphs& g, const float* feat4) {
    const DetSettings s = g.settings();
    check_det_sizes(s);
    if (s.F < 0) throw ValueError("negative dimensions are not allowed");
    feats_.emplace_back(feat4, feat4 + kTokenFeatures);
    // Only one token is popped per step. If W shrank by more than one since the last step, the
    // window stays too long and the check below throws. If W is zero or negative, the window
    // empties and the check above throws.
    if (std::int64_t(feats_.size()) > s.W) feats_.pop_front();
    if (feats_.empty()) throw ValueError("need at least one array to concatenate");
    if (std::int64_t(feats_.size()) > s.W)
        throw ValueError("the feature window holds more tokens than the pack's window");

    build_inputs(s.W, s.F, in_);

    const std::size_t F = std::size_t(s.F);
    const std::size_t nd = s.det_dims.size();
    g.run_det(in_, nd, xo_);

    std::vector<float> x(kC * F, 0.0f);
    for (std::size_t i = 0; i < nd; ++i) {
        const std::size_t col = column_index(s.det_dims[i], s.F);
        // xo_ arrives as C x nd, one column per det_dims entry; columns named in neither list stay
        // 0.
        for (std::size_t r = 0; r < kC; ++r) x[r * F + col] = xo_[r * nd + i];
    }

    if (s.has_flow) {
        if (s.flow_D < 0) throw ValueError("negative dimensions are not allowed");
        x0_.resize(std::size_t(s.flow_D));
        x0(x0_.data(), x0_.size());
        const std::size_t nf = s.flow_dims.size();
        g.run_flow(x0_.data(), x0_.size(), nf, flow_);
        // Written after the det columns: a column in both takes the flow value.
        for (std::size_t i = 0; i < nf; ++i) {
            const std::size_t col = column_index(s.flow_dims[i], s.F);
            for (std::size_t r = 0; r < kC; ++r) x[r * F + col] = flow_[r * nf + i];
        }
    }

    // The history keeps the normalised rows, not the returned ones.
    hist_.push_back(std::move(x));
    // Trimmed to W; build_inputs reads only the newest min(K, size) entries anyway.
    if (std::int64_t(hist_.size()) > s.W) hist_.pop_front();
    const std::vector<float>& xn = hist_.back();

    // The statistics are checked only here, after the graphs ran. A bad statistic therefore throws
    // with this token already added to both windows.
    check_stat(sd_, F);
    check_stat(mu_, F);
    DetRows out;
    out.F = F;
    out.wide = sd_.wide || mu_.wide;
    out.v.resize(kC * F);
    for (std::size_t r = 0; r < kC; ++r)
        for (std::size_t c = 0; c < F; ++c) {
            // A statistic holding one value applies to every column.
            const double sd = sd_.v.size() == 1 ? sd_.v[0] : sd_.v[c];
            const double mu = mu_.v.size() == 1 ? mu_.v[0] : mu_.v[c];
            out.v[r * F + c] = destandardise(xn[r * F + c], sd, sd_.wide, mu, mu_.wide);
        }
    return out;
}

}  // namespace orvane::unified
