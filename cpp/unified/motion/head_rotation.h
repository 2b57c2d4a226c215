#pragma once
// Head rotation, one motion token (C frames) at a time: each frame's row is
// the sum of a slow and a fast uniform B-spline over 3-dimensional control
// points.  The control points are running sums of increments that the pack's
// drawing graph gives per token; they live in two caches allocated once for
// `cap` tokens, and a compaction now and then drops old tokens without
// changing any row.
//
// The graphs and the noise source are the caller's (HeadIO); this class owns
// the caches, the per-token state and the spline arithmetic, and fixes the
// order of everything that happens within a token.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unified/constants.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

struct HeadSettings {
    std::int64_t p = 3, nk = 1, S = 0, D = 4;  // slow spline: degree, points per token, history, frames per knot
    std::int64_t pf = 3, nkf = 1;              // fast spline: degree, points per token
    std::int64_t ncode = 0, Lc = 1;            // code drawing on/off, code period in tokens
};

// What the context graph is given besides the caller's own inputs.
struct HeadCtxInputs {
    const float* shist = nullptr;  // S x 3, slow history window (a view of the cache)
    const float* fhist = nullptr;  // S x 3, fast history window
    std::int64_t S = 0;
    float lprev = 0.0f;
    std::int64_t tok = 0;
    float k0 = 0.0f;
};

// What the drawing graph gave: `n` increments of 3 values each (entries along
// the second axis), `wide` when they are float64 (the running point is then
// summed in float64), and the next log value.
struct HeadIncrements {
    std::vector<double> v;
    bool wide = false;
};
struct HeadDrawOut {
    HeadIncrements dfa, dsl;  // fast, slow
    float lk = 0.0f;
};

class HeadIO {
public:
    virtual ~HeadIO() = default;
    // Runs the context graph; keeps its outputs (the caller's hidden state is
    // replaced at once).
    virtual void run_ctx(const HeadCtxInputs& in) = 0;
    // The noise source's code for the context graph's probabilities.
    virtual std::int64_t code() = 0;
    virtual void noise_u() = 0;
    virtual void noise_x0(std::int64_t n) = 0;
    // Runs the drawing graph; the result holds at least nkf fast and nk slow
    // increments.
    virtual HeadDrawOut run_draw(std::int64_t code, float lpn, std::size_t nkf, std::size_t nk) = 0;
};

using HeadRows = std::array<double, std::size_t(C) * 3>;

class HeadRotation {
public:
    // ValueError for settings or cache sizes that would read or write beyond
    // the caches (p, pf, nk, nkf, D below 1, S negative, Lc 0 while codes are
    // on, keep not within [0, cap)) or that lie beyond what any head model
    // has (assets/size_limits.h); nothing is allocated before.
    static void check(const HeadSettings& s, std::int64_t cap, std::int64_t keep);
    // The hidden state's shape: ValueError for a negative length, too many
    // axes or more values than any head model's.
    static void check_hidden(const std::vector<std::int64_t>& shape);
    // The fixed-size inputs of the two head graphs, for comparing with what
    // the graph files declare.
    static std::vector<GraphInput> graph_inputs(const HeadSettings& s, const std::vector<std::int64_t>& hid_shape);

    // Runs check() first.
    HeadRotation(const HeadSettings& s, float lprev, float l_mu, float l_sd, std::int64_t cap, std::int64_t keep);

    HeadRows step(HeadIO& io);
    void compact();
    // Spline values of the current token's frames over one cache of
    // `positions` points (3 floats each); IndexError for positions outside it.
    HeadRows rows(const float* buf, std::size_t positions, std::int64_t n, std::int64_t D, std::int64_t p) const;

    const HeadSettings& settings() const { return s_; }
    std::int64_t k() const { return k_; }
    std::int64_t kb() const { return kb_; }
    std::int64_t code() const { return code_; }
    float lprev() const { return lprev_; }
    float l_mu() const { return l_mu_; }
    float l_sd() const { return l_sd_; }
    std::int64_t cap() const { return cap_; }
    std::int64_t keep() const { return keep_; }
    std::int64_t nx0() const { return 1 + 3 * s_.nkf + 3 * s_.nk; }
    std::vector<float>& cps() { return cps_; }
    std::vector<float>& cpf() { return cpf_; }
    std::size_t cps_positions() const { return cps_.size() / 3; }
    std::size_t cpf_positions() const { return cpf_.size() / 3; }

    void set_code(std::int64_t v) { code_ = v; }
    void set_lprev(float v) { lprev_ = v; }

private:
    // Position of the newest stored point before the current token.
    std::int64_t last(std::int64_t n, std::int64_t q) const { return s_.S + n * (k_ - kb_) + q - 1; }

    HeadSettings s_;
    float lprev_, l_mu_, l_sd_;
    std::int64_t cap_, keep_;
    std::vector<float> cps_, cpf_;  // positions x 3
    std::int64_t code_ = 0, k_ = 0, kb_ = 0;
};

}  // namespace orvane::unified
