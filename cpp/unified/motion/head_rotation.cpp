/*
 * Produces head rotation per token as slow plus fast spline rows. step compacts the caches when
 * they near capacity and passes the context graph each cache's S newest points. It draws a code
 * every Lc tokens, requests noise, runs the drawing graph and appends its increments as control
 * points. It then evaluates both splines for the token's C frames. A token's points start just
 * past last(), so compaction moves the data and raises kb together, and rows subtracts n * kb to
 * find the same points.
 */
#include "unified/motion/head_rotation.h"

#include <algorithm>
#include <string>

#include "unified/motion/bspline.h"
#include "unified/errors.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

namespace {

constexpr std::int64_t kC = C;

void require(bool ok, const char* what) {
    if (!ok) throw ValueError(what);
}

// Appends n points after position `last`: each is the point before it plus
// one increment, so every point is the running sum of all increments so far.
void append_points(std::vector<float>& buf, std::int64_t last, const HeadIncrements& inc, std::int64_t n) {
    // The cache must hold last + n + 1 positions. For last = 5 and n = 2, the point at 5 is read
    // and points 6 and 7 are written.
    if (last < 0 || std::size_t(last + n) * 3 + 3 > buf.size())
        throw IndexError("control-point cache overflow");
    float* pos = buf.data() + last * 3;
    double pt[3] = {pos[0], pos[1], pos[2]};
    for (std::int64_t i = 0; i < n; ++i) {
        const double* d = inc.v.data() + i * 3;
        for (int c = 0; c < 3; ++c) {
            // Float32 increments are summed in float32, so each point rounds like a float32
            // cumulative sum. Float64 ones keep the running point in double and round only the
            // stored copy.
            if (inc.wide)
                pt[c] = pt[c] + d[c];
            else
                pt[c] = double(float(pt[c]) + float(d[c]));
        }
        float* dst = buf.data() + (last + 1 + i) * 3;
        for (int c = 0; c < 3; ++c) dst[c] = float(pt[c]);
    }
}

// Moves the `keep`-token tail of one cache to its front (the ranges overlap).
void compact_cache(std::vector<float>& buf, std::int64_t off, std::int64_t last) {
    const std::size_t from = std::size_t(off) * 3, to_end = std::size_t(last + 1) * 3;
    // Forward copying works over the overlap because the destination starts before the source; the
    // freed tail is then zeroed.
    std::copy(buf.begin() + from, buf.begin() + to_end, buf.begin());
    std::fill(buf.begin() + (to_end - from), buf.end(), 0.0f);
}

// Values of one cache: (q + n * cap + S) positions of 3 values.
std::size_t cache_values(std::int64_t q, std::int64_t n, std::int64_t cap, std::int64_t S) {
    const char* what = "a control-point cache";
    // For q = 3, n = 1, cap = 100 and S = 8 this gives 111 positions and 333 values; overflow and
    // the size limit both throw.
    const std::int64_t positions = checked_add(checked_add(q, checked_mul(n, cap, what), what), S, what);
    return std::size_t(at_most(checked_mul(positions, std::int64_t{3}, what), limits::kCacheValues,
                               "the values of a control-point cache for cap_tokens " + std::to_string(cap)));
}

}  // namespace

void HeadRotation::check(const HeadSettings& s, std::int64_t cap, std::int64_t keep) {
    require(s.p >= 1 && s.pf >= 1, "head settings: spline degrees p and pf must be at least 1");
    require(s.nk >= 1 && s.nkf >= 1, "head settings: nk and nkf must be at least 1");
    // The fast spline uses C / nkf frames per knot, which this keeps at 1 or more.
    require(s.nkf <= kC, "head settings: nkf must not exceed the frames of a token");
    require(s.D >= 1, "head settings: D must be at least 1");
    require(s.S >= 0, "head settings: S must not be negative");
    require(s.ncode == 0 || s.Lc != 0, "head settings: Lc must not be 0 when ncode is not 0");
    require(keep >= 0 && keep < cap, "keep_tokens must satisfy 0 <= keep_tokens < cap_tokens");
    at_most(s.p, limits::kSplineDegree, "head.p");
    at_most(s.pf, limits::kSplineDegree, "head.pf");
    at_most(s.nk, limits::kPointsPerToken, "head.nk");
    at_most(s.S, limits::kHistory, "head.S");
    // Called only for their checks, so an oversized cache throws before the constructor allocates.
    cache_values(s.p, s.nk, cap, s.S);
    cache_values(s.pf, s.nkf, cap, s.S);
}

void HeadRotation::check_hidden(const std::vector<std::int64_t>& shape) {
    at_most(std::int64_t(shape.size()), limits::kHiddenAxes, "the axes of head.hid_shape");
    bool empty = false;
    for (std::int64_t d : shape) {
        if (d < 0) throw ValueError("negative dimensions are not allowed");
        at_most(d, limits::kHiddenValues, "an axis of head.hid_shape");
        // A zero-length axis makes the product zero, so the product limit is not applied in that
        // case.
        empty = empty || d == 0;
    }
    // Each axis is at most 2^22 and so is the product so far: no overflow.
    std::int64_t n = 1;
    if (!empty)
        for (std::int64_t d : shape) n = at_most(n * d, limits::kHiddenValues, "the values of head.hid_shape");
}

std::vector<GraphInput> HeadRotation::graph_inputs(const HeadSettings& s,
                                                       const std::vector<std::int64_t>& hid_shape) {
    const std::string S = "head.S " + std::to_string(s.S);
    const std::int64_t nx0 = 1 + 3 * s.nkf + 3 * s.nk;
    return {
        {"head_ctx", "shist", {1, 1, s.S, 3}, S},
        {"head_ctx", "fhist", {1, 1, s.S, 3}, S},
        {"head_ctx", "hid", hid_shape, "head.hid_shape " + sizes_text(hid_shape)},
        {"head_draw", "x0", {1, nx0}, "head.nk " + std::to_string(s.nk) + " and head.nkf " + std::to_string(s.nkf)},
    };
}

HeadRotation::HeadRotation(const HeadSettings& s, float lprev, float l_mu, float l_sd, std::int64_t cap,
                           std::int64_t keep)
    : s_(s), lprev_(lprev), l_mu_(l_mu), l_sd_(l_sd), cap_(cap), keep_(keep) {
    check(s, cap, keep);
    // Zero-filled caches give the first token S + q zero points before its first append.
    cps_.assign(cache_values(s.p, s.nk, cap, s.S), 0.0f);
    cpf_.assign(cache_values(s.pf, s.nkf, cap, s.S), 0.0f);
}

void HeadRotation::compact() {
    // Moving positions n * drop through last leaves S + n * keep + q points: the newest keep
    // tokens plus the history and initial points before them.
    const std::int64_t drop = k_ - kb_ - keep_;
    if (drop <= 0) return;
    compact_cache(cps_, s_.nk * drop, last(s_.nk, s_.p));
    compact_cache(cpf_, s_.nkf * drop, last(s_.nkf, s_.pf));
    // Raising kb by drop shifts last() and the j of rows by the same n * drop positions the data
    // moved, so no row changes.
    kb_ += drop;
}

HeadRows HeadRotation::rows(const float* buf, std::size_t positions, std::int64_t n, std::int64_t D,
                            std::int64_t p) const {
    if (D <= 0) throw ValueError("integer division or modulo by zero");
    if (p < 0) throw ValueError("B-spline degree must not be negative");
    std::int64_t t[C], j[C];
    double u[C];
    for (std::int64_t r = 0; r < kC; ++r) {
        t[r] = kC * k_ + r;
        // Example: D = 4 and frame t = 9 give knot q = 2 and u = 0.25. With kb = 0, S = 8 and p =
        // 3, that frame blends positions 10 to 13.
        const std::int64_t q = t[r] / D, m = t[r] % D;  // t >= 0: floor division
        j[r] = q - checked_mul(n, kb_, "a spline position");
        u[r] = double(m) / double(D);
    }
    const std::int64_t jmin = *std::min_element(j, j + C), jmax = *std::max_element(j, j + C);
    const char* pos = "a spline position";
    const std::int64_t lo = checked_add(s_.S, jmin, pos), hi = checked_add(checked_add(s_.S, jmax, pos), p, pos);
    // Frame r reads positions S + j[r] through S + j[r] + p, so this single range check covers
    // every read below.
    if (lo < 0 || hi >= std::int64_t(positions))
        throw IndexError("spline rows read positions " + std::to_string(lo) + ".." + std::to_string(hi) +
                         " of a cache of " + std::to_string(positions));

    std::vector<double> Wb(std::size_t(C) * std::size_t(p + 1));
    bspline_weights(u, std::size_t(C), p, Wb.data());

    HeadRows out{};
    out.fill(0.0);
    for (std::int64_t i = 0; i <= p; ++i)
        for (std::int64_t r = 0; r < kC; ++r) {
            const double w = Wb[std::size_t(r * (p + 1) + i)];
            const float* pt = buf + (lo + (j[r] - jmin) + i) * 3;
            for (int c = 0; c < 3; ++c) out[std::size_t(r * 3 + c)] = out[std::size_t(r * 3 + c)] + w * double(pt[c]);
        }
    return out;
}

HeadRows HeadRotation::step(HeadIO& io) {
    // Compacting once k - kb reaches cap - 1 brings it back to keep, below cap - 1.
    if (k_ - kb_ >= cap_ - 1) compact();

    const std::int64_t lst = last(s_.nk, s_.p), lstf = last(s_.nkf, s_.pf);
    HeadCtxInputs in;
    // The windows point into the caches at the S newest points before this token.
    in.shist = cps_.data() + (lst - s_.S + 1) * 3;
    in.fhist = cpf_.data() + (lstf - s_.S + 1) * 3;
    in.S = s_.S;
    in.lprev = lprev_;
    in.tok = k_;
    in.k0 = k_ == 0 ? 1.0f : 0.0f;
    io.run_ctx(in);

    // With codes on, a code is drawn at tokens 0, Lc, 2 Lc and so on; between them the previous
    // code is reused.
    if (s_.ncode != 0 && k_ % s_.Lc == 0) code_ = io.code();
    // Both noise requests are made every token, in this order, whether or not a code was drawn.
    io.noise_u();
    io.noise_x0(nx0());

    const float lpn = (lprev_ - l_mu_) / l_sd_;
    const HeadDrawOut d = io.run_draw(code_, lpn, std::size_t(s_.nkf), std::size_t(s_.nk));
    if (d.dsl.v.size() < std::size_t(s_.nk) * 3 || d.dfa.v.size() < std::size_t(s_.nkf) * 3)
        throw IndexError("the drawing graph gave fewer increments than the token appends");

    append_points(cps_, lst, d.dsl, s_.nk);
    append_points(cpf_, lstf, d.dfa, s_.nkf);
    lprev_ = d.lk;

    const HeadRows slow = rows(cps_.data(), cps_positions(), s_.nk, s_.D, s_.p);
    // The fast spline has nkf points per token over C frames, so its knots lie C / nkf frames
    // apart; for nkf = 1 that is one knot per token.
    const HeadRows fast = rows(cpf_.data(), cpf_positions(), s_.nkf, kC / s_.nkf, s_.pf);
    HeadRows out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = slow[i] + fast[i];
    // k advances only after both splines are evaluated, so rows sees this token's frames.
    ++k_;
    return out;
}

}  // namespace orvane::unified
