/*
 * Runs the blink model of one stream. add queues motion rows and extends running prefix sums of
 * their blink features. hazard walks every undecided frame, draws whether a blink starts there and
 * lays a chosen library profile into f_. pop releases every queued row with its eye columns
 * rewritten and eye-bank indices picked per frame. After each release the cursors keep n_ >= th_
 * >= done_ >= fb_, and cb_ is the frame of the first kept prefix-sum row. peek_base builds a
 * release without touching the queue, and commit applies it only at the end; CrossBlinkModel
 * changes only how keys and indices are chosen.
 */
#include "unified/eyes/blink_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "unified/eyes/blink_timing.h"
#include "unified/errors.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

namespace {

constexpr std::int64_t kProfileSlack = 4096;  // frames the profile buffer reaches beyond what is needed
constexpr std::int64_t kTrimRows = 2048;      // prefix-sum rows kept before trimming in bulk

// numpy's maximum: a NaN on either side wins.
double nan_max(double a, double b) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
    return a < b ? b : a;
}

std::string str(std::size_t v) { return std::to_string(v); }

}  // namespace

BlinkModel::BlinkModel(BlinkFit fit, std::array<double, 2> rest, std::vector<double> P, EyelidPath path,
                       double shift, double ehyst, std::int64_t keep_onsets, Collaborators co)
    : fit_(std::move(fit)),
      P_(std::move(P)),
      path_(std::move(path)),
      shift_(shift),
      ehyst_(ehyst),
      keep_onsets_(keep_onsets),
      co_(std::move(co)) {
    // Checked first because amin_ below reads aw[0]; the message matches Python's min() on an
    // empty sequence.
    if (fit_.aw.empty()) throw std::invalid_argument("min() arg is an empty sequence");
    if (fit_.lib.size() != fit_.L * fit_.NX) throw std::invalid_argument("blink library: ragged profiles");
    if (fit_.pre.size() != fit_.L || fit_.flut.size() != fit_.L)
        throw std::invalid_argument("blink library: " + str(fit_.L) + " profiles with " + str(fit_.pre.size()) +
                                    " rest levels and " + str(fit_.flut.size()) + " flutter flags");
    if (fit_.B.size() != 3 * kEyeCols) throw std::invalid_argument("residual B must be 3 x 12");
    if (fit_.V.size() != fit_.m * kEyeCols) throw std::invalid_argument("residual V must have 12 columns");
    if (path_.cols() < kEyeCols)
        throw std::invalid_argument("eyelid table needs 12 columns, has " + str(path_.cols()));
    // The windows and the features per frame size the prefix sums every frame
    // adds to and how many of them stay held: bounded by what any blink model has.
    const auto A = static_cast<std::int64_t>(at_most(std::int64_t(fit_.aw.size()), limits::kWindows,
                                                     "the number of blink averaging windows"));
    for (const auto& [a, b] : fit_.aw) {
        bounded(a, -limits::kWindowOffset, limits::kWindowOffset, "the start of a blink averaging window");
        bounded(b, -limits::kWindowOffset, limits::kWindowOffset, "the end of a blink averaging window");
    }
    // Bounds the weights before K is known: hazard later needs exactly kTauFeatures + A * K of
    // them, and K is at most kFeatureColumns, so a longer vector can never fit.
    if (fit_.w.size() > std::size_t(kTauFeatures) + std::size_t(A * limits::kFeatureColumns))
        throw ValueError("the blink hazard has " + str(fit_.w.size()) + " weights: more than " +
                         std::to_string(kTauFeatures) + " and " + std::to_string(limits::kFeatureColumns) +
                         " features per averaging window");

    // The k library profiles whose rest level lies nearest the identity's,
    // nearest first; equal distances keep library order, NaN distances go last.
    const double r = 0.5 * (rest[0] + rest[1]);
    std::vector<double> dist(fit_.L);
    for (std::size_t i = 0; i < fit_.L; ++i) dist[i] = std::fabs(fit_.pre[i] - r);
    std::vector<std::int64_t> order(fit_.L);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        const double x = dist[a], y = dist[b];
        // A strict weak order: a NaN distance is less than nothing, and every number is less than
        // NaN.
        return !std::isnan(x) && (std::isnan(y) || x < y);
    });
    const auto L = static_cast<std::int64_t>(fit_.L);
    // The count that order[:k] takes in Python: with L = 10, k = 150 keeps 10, k = -3 keeps 7 and
    // k = -20 keeps none.
    std::int64_t keep = fit_.k >= 0 ? std::min(fit_.k, L) : std::max<std::int64_t>(0, L + fit_.k);
    // Each pool keeps nearest-first order.
    for (std::int64_t i = 0; i < keep; ++i) (fit_.flut[order[i]] ? pool_f_ : pool_s_).push_back(order[i]);

    amin_ = fit_.aw[0].first;
    // amin_, the earliest window start, tells hazard how far back the prefix sums are still read.
    for (const auto& w : fit_.aw) amin_ = std::min(amin_, w.first);
    // f_ holds the closure of each frame from fb_ on; frames no blink reaches stay 0.0.
    f_.assign(fit_.NX + kProfileSlack, 0.0);
}

void BlinkModel::add(const float* rows, std::size_t T, std::size_t row_cols, const double* fp, std::size_t nfp,
                     std::size_t fp_rows, const double* fe, std::size_t fe_len) {
    if (row_cols != kMotionCols)
        throw std::invalid_argument("add: motion rows must have 69 columns, not " + str(row_cols));
    if (fp_rows != T || fe_len != T)
        throw std::invalid_argument("add: " + str(T) + " rows with " + str(fp_rows) + " fp rows and " +
                                    str(fe_len) + " fe values");
    // Each frame has nfp features plus fe as the last one; checked_add stops the count from
    // wrapping.
    const std::size_t K = checked_add(nfp, std::size_t{1});
    at_most(std::int64_t(K), limits::kFeatureColumns, "add: the blink features per frame");
    if (has_cs_ && K != K_)
        throw std::invalid_argument("add: feature rows of " + str(K) + " values after rows of " + str(K_));
    // The checks above still refuse an empty block of the wrong width, but an empty first block
    // does not fix K.
    if (T == 0) return;
    if (!has_cs_) {
        has_cs_ = true;
        K_ = K;
        // The zero first row makes row r (from cb_) the sum of every frame before cb_ + r. The sum
        // over [lo, hi) is then row hi - cb_ minus row lo - cb_.
        cs_last_.assign(K, 0.0);
        cs_ = cs_last_;
    }
    // Running sums of the block first, then the sum carried from before.
    std::vector<double> run(K, 0.0);
    const std::size_t base_rows = cs_.size() / K;
    cs_.resize((base_rows + T) * K);
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t k = 0; k < K; ++k) {
            const double v = k < nfp ? fp[t * nfp + k] : fe[t];
            run[k] = t == 0 ? v : run[k] + v;
            // The carried total is added once to each block-local running sum rather than entering
            // every partial sum.
            cs_[(base_rows + t) * K + k] = cs_last_[k] + run[k];
        }
    }
    std::copy(cs_.end() - static_cast<std::ptrdiff_t>(K), cs_.end(), cs_last_.begin());
    // Rows wait in pend_ until a release; n_ counts every frame ever added.
    pend_.insert(pend_.end(), rows, rows + T * kMotionCols);
    n_ += static_cast<std::int64_t>(T);
}

void BlinkModel::f_need(std::int64_t hi) {
    const auto len = static_cast<std::int64_t>(f_.size());
    // f_ covers frames fb_ .. fb_ + size - 1; nothing changes while hi - fb_ fits.
    const std::int64_t need = checked_add(hi, -fb_, "the blink profile");
    if (need <= len) return;
    // Keep the profile of frames not yet released; drop the rest.
    const std::int64_t from = std::min(std::max<std::int64_t>(done_ - fb_, 0), len);
    std::vector<double> keep(f_.begin() + from, f_.end());
    fb_ = std::max(fb_, done_);
    const auto kept = static_cast<std::int64_t>(keep.size());
    // At least twice the kept length, so repeated growth costs amortised constant time per frame.
    const std::int64_t size = std::max(checked_add(hi - fb_, kProfileSlack, "the blink profile"), 2 * kept);
    keep.resize(static_cast<std::size_t>(size), 0.0);
    f_ = std::move(keep);
}

void BlinkModel::hazard() {
    const std::size_t A = fit_.aw.size();
    const std::size_t D = kTauFeatures + A * K_;
    std::vector<double> x(D);
    float tf[kTauFeatures];
    while (th_ < n_) {
        const std::int64_t t = th_;
        // th_ moves on before the refractory skip, so a skipped frame counts as decided and is
        // never revisited.
        th_ = t + 1;
        const bool started = last_.has_value();
        // Before the first blink, tau is the frame index itself.
        const std::int64_t tau = started ? t - *last_ : t;
        if (started && tau < fit_.REF) continue;  // refractory: no draw

        tau_feat(static_cast<double>(tau), started, tf);
        for (std::size_t i = 0; i < kTauFeatures; ++i) x[i] = tf[i];
        const std::int64_t rows = static_cast<std::int64_t>(cs_.size() / K_);
        for (std::size_t w = 0; w < A; ++w) {
            const auto [a, b] = fit_.aw[w];
            // Windows are clamped to [0, n_), so one reaching past the newest frame is cut there.
            // An empty window gives mean 0, since both rows match and the count is held at 1.
            const std::int64_t lo = std::min(n_, std::max<std::int64_t>(0, t + a));
            const std::int64_t hi = std::min(n_, std::max<std::int64_t>(0, t + b));
            const std::int64_t rlo = lo - cb_, rhi = hi - cb_;
            if (rlo < 0 || rhi < 0 || rlo >= rows || rhi >= rows)
                throw std::out_of_range("feature window (" + std::to_string(a) + ", " + std::to_string(b) +
                                        ") reaches before the kept prefix sums");
            const double cnt = static_cast<double>(std::max<std::int64_t>(1, hi - lo));
            for (std::size_t k = 0; k < K_; ++k)
                x[kTauFeatures + w * K_ + k] = (cs_[rhi * K_ + k] - cs_[rlo * K_ + k]) / cnt;
        }
        const auto fits = [D](std::size_t n) { return n == D || n == 1; };
        // Checked against the actual D = kTauFeatures + A * K_; a single mu_x or sd_x value is
        // shared by every feature.
        if (fit_.w.size() != D || !fits(fit_.mu_x.size()) || !fits(fit_.sd_x.size()))
            throw std::invalid_argument("hazard features hold " + str(D) + " values; the fit has w " +
                                        str(fit_.w.size()) + ", mu_x " + str(fit_.mu_x.size()) + ", sd_x " +
                                        str(fit_.sd_x.size()));
        double dot = 0.0;
        for (std::size_t i = 0; i < D; ++i) {
            const double mu = fit_.mu_x[fit_.mu_x.size() == 1 ? 0 : i];
            const double sd = fit_.sd_x[fit_.sd_x.size() == 1 ? 0 : i];
            const double z = (x[i] - mu) / sd;
            // Summed left to right, starting from the first product.
            dot = i == 0 ? z * fit_.w[i] : dot + z * fit_.w[i];
        }
        const double s = dot + fit_.b + shift_;
        // A very negative logit makes exp overflow to inf: the hazard is then 0.
        const double h = 1.0 / (1.0 + std::exp(-s));

        const double u = co_.rng->random();
        // One draw per non-refractory frame; a NaN hazard never starts a blink because the
        // comparison is false.
        if (!(u < h)) continue;
        const std::vector<std::int64_t>* pool = &pool_s_;
        // The second draw is taken only when q is set and the flutter pool is non-empty, so both
        // decide whether the generator advances.
        if (fit_.q.has_value() && !pool_f_.empty()) {
            const double u2 = co_.rng->random();
            if (u2 < *fit_.q) pool = &pool_f_;
        }
        const std::int64_t r = co_.rng->integer(0, static_cast<std::int64_t>(pool->size()));
        const std::int64_t j = (*pool)[static_cast<std::size_t>(r)];
        const double* seg = fit_.lib.data() + static_cast<std::size_t>(j) * fit_.NX;
        f_need(t + static_cast<std::int64_t>(fit_.NX));
        const std::size_t a0 = static_cast<std::size_t>(t - fb_);
        // Overlapping blinks keep the larger closure per frame, and a NaN from either side stays.
        for (std::size_t i = 0; i < fit_.NX; ++i) f_[a0 + i] = nan_max(f_[a0 + i], seg[i]);

        on_.push_back(t);
        // n_on_ counts every onset, including those trimmed from on_.
        ++n_on_;
        const auto len = static_cast<std::int64_t>(on_.size());
        if (len > keep_onsets_) {
            // on[-keep_onsets:], with the list-slice meaning of every value of the cap
            std::int64_t start = -keep_onsets_;
            // Example: cap 3, length 4 gives start = 1, dropping the oldest onset; cap 0 gives
            // start 0 and keeps all, as on[-0:] does.
            if (start < 0) start += len;
            start = std::clamp<std::int64_t>(start, 0, len);
            on_.erase(on_.begin(), on_.begin() + start);
        }
        last_ = t;
    }
    // Rows from lo_keep on stay: the next run's windows start at th + amin or
    // later, or at n where they are cut (windows that start ahead of the frame).
    const std::int64_t lo_keep = std::min(n_, std::max<std::int64_t>(0, th_ + amin_ - 1));
    // Trimmed only once more than kTrimRows rows can go, so the erase runs in bulk; cb_ then names
    // the frame of the new first row.
    if (has_cs_ && lo_keep - cb_ > kTrimRows) {
        cs_.erase(cs_.begin(), cs_.begin() + (lo_keep - cb_) * static_cast<std::int64_t>(K_));
        cb_ = lo_keep;
    }
}

std::optional<BlinkModel::Base> BlinkModel::peek_base() {
    // Deciding every frame first lays all blinks that start before n_. Blinks only extend forward,
    // so the released frames' profile is then final.
    hazard();
    const std::int64_t t0 = done_, t1 = n_;
    if (t1 <= t0) return std::nullopt;
    Base b;
    b.T = static_cast<std::size_t>(t1 - t0);
    // pend_ must hold exactly n_ - done_ rows; after base() removes rows without moving done_,
    // this throws.
    if (pend_.size() != b.T * kMotionCols)
        throw std::logic_error("queued rows were taken by _base() without a release");
    b.t1 = t1;
    b.out.assign(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(b.T * kMotionCols));

    std::vector<double> N;
    std::size_t m = 0;
    co_.noise->rows(t0, t1, N, m);
    if (m != fit_.m || N.size() != b.T * m)
        throw std::invalid_argument("eye noise gave " + str(m) + " channels for " + str(fit_.m) +
                                    " rows of V, or the wrong number of frames");
    b.Rr.resize(b.T * kEyeCols);
    for (std::size_t t = 0; t < b.T; ++t) {
        const float* row = b.out.data() + t * kMotionCols;
        // Head rotation comes from the motion columns listed in ROT.
        const double pose[3] = {row[ROT[0]], row[ROT[1]], row[ROT[2]]};
        for (std::size_t j = 0; j < kEyeCols; ++j) {
            // Rr[t, j] = pose . B[:, j] + N[t] . V[:, j], each summed in a fixed order.
            double pb = pose[0] * fit_.B[j];
            pb = pb + pose[1] * fit_.B[kEyeCols + j];
            pb = pb + pose[2] * fit_.B[2 * kEyeCols + j];
            double nv = 0.0;
            for (std::size_t c = 0; c < m; ++c) {
                const double v = N[t * m + c] * fit_.V[c * kEyeCols + j];
                nv = c == 0 ? v : nv + v;
            }
            b.Rr[t * kEyeCols + j] = pb + nv;
        }
    }
    // f_need never moves fb_ past done_ = t0, so the slice starts at t0 - fb_ >= 0 and ends within
    // the buffer.
    f_need(t1);
    const auto from = f_.begin() + (t0 - fb_);
    b.fslice.assign(from, from + static_cast<std::ptrdiff_t>(b.T));
    return b;
}

std::optional<BlinkModel::Base> BlinkModel::base() {
    auto b = peek_base();
    // Takes the rows without commit: done_ and prev_ stay, so a later peek_base throws.
    if (b) pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(b->T * kMotionCols));
    return b;
}

void BlinkModel::commit(std::int64_t t1, std::optional<std::pair<std::int64_t, std::int64_t>> prev) {
    const auto T = static_cast<std::ptrdiff_t>(t1 - done_);
    // Drops the released rows from the front of the queue; prev_ seeds the next release's
    // hysteresis.
    pend_.erase(pend_.begin(), pend_.begin() + T * static_cast<std::ptrdiff_t>(kMotionCols));
    done_ = t1;
    prev_ = prev;
}

void BlinkModel::eyes(float* out, std::size_t T, std::size_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
                      const double* Rr, const double* keys, const std::vector<std::int64_t>& eye4) const {
    if (eye4.size() != kEyeCols)
        throw std::invalid_argument("EYE4 must name 12 columns, not " + str(eye4.size()));
    std::array<std::ptrdiff_t, kEyeCols> col{};
    const auto ncols = static_cast<std::int64_t>(cols);
    for (std::size_t j = 0; j < kEyeCols; ++j) {
        std::int64_t c = eye4[j];
        // Python-style indices: with cols = 69, -1 names column 68, and -70 or 69 is refused.
        if (c < -ncols || c >= ncols)
            throw std::out_of_range("index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                                    str(cols));
        col[j] = static_cast<std::ptrdiff_t>(c < 0 ? c + ncols : c);
    }
    const std::size_t D = path_.cols();
    std::vector<double> dL(T * D), dR(T * D);
    // keys holds pairs per row, so a stride of 2 from keys and from keys + 1 gives the left and
    // right eye's keys.
    path_.eval(keys, T, 2, dL.data());
    path_.eval(keys + 1, T, 2, dR.data());
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t j = 0; j < kEyeCols; ++j) {
            // Columns 0 .. 5 take the left eye's delta and 6 .. 11 the right eye's, each from the
            // same column of its path row.
            const double delta = j < 6 ? dL[t * D + j] : dR[t * D + j];
            out[static_cast<std::ptrdiff_t>(t) * rs + col[j] * cs] =
                static_cast<float>(Rr[t * kEyeCols + j] + delta);
        }
    }
}

std::int64_t BlinkModel::choose(const double* D, std::size_t E, std::optional<std::int64_t> prev) const {
    if (E == 0) throw std::invalid_argument("attempt to get argmin of an empty sequence");
    std::size_t best = 0;
    for (std::size_t i = 0; i < E; ++i) {
        // The first NaN wins, as in numpy's argmin.
        if (std::isnan(D[i])) {
            best = i;
            break;
        }
        if (D[i] < D[best]) best = i;
    }
    // Hysteresis: with ehyst = 0.8 and D[best] = 0.4, the previous index stays while D[prev] <=
    // 0.5; an index outside [0, E) is ignored.
    if (prev && *prev >= 0 && static_cast<std::size_t>(*prev) < E && D[*prev] <= D[best] / ehyst_) return *prev;
    return static_cast<std::int64_t>(best);
}

std::optional<BlinkModel::Release> BlinkModel::pop(const std::vector<std::int64_t>& eye4) {
    auto b = peek_base();
    if (!b) return std::nullopt;
    std::vector<double> keys;
    co_.emap->key(b->fslice.data(), b->T, keys);
    // The release rows are T x 69 and contiguous, so row stride 69 and column stride 1 rewrite
    // them in place.
    eyes(b->out.data(), b->T, kMotionCols, kMotionCols, 1, b->Rr.data(), keys.data(), eye4);

    Release r;
    r.T = b->T;
    r.sL.resize(r.T);
    r.sR.resize(r.T);
    const std::size_t E = P_.size();
    std::vector<double> D(E);
    auto prev = prev_;
    // prev changes every frame, so each pick is held against the frame before, and the first
    // against prev_ from the last release.
    for (std::size_t t = 0; t < r.T; ++t) {
        std::int64_t pick[2];
        for (int eye = 0; eye < 2; ++eye) {
            const double k = keys[t * 2 + eye];
            for (std::size_t i = 0; i < E; ++i) D[i] = std::fabs(k - P_[i]);
            std::optional<std::int64_t> p;
            if (prev) p = eye == 0 ? prev->first : prev->second;
            pick[eye] = choose(D.data(), E, p);
        }
        prev = std::make_pair(pick[0], pick[1]);
        r.sL[t] = pick[0];
        r.sR[t] = pick[1];
    }
    r.rows = std::move(b->out);
    // Committed only after every frame has its indices.
    commit(b->t1, prev);
    return r;
}

CrossBlinkModel::CrossBlinkModel(BlinkFit fit, std::array<double, 2> rest, std::vector<double> P,
                                 EyelidPath path, double shift, double ehyst, std::int64_t keep_onsets,
                                 Collaborators co, std::unique_ptr<CrossKeys> xc)
    : BlinkModel(std::move(fit), rest, std::move(P), std::move(path), shift, ehyst, keep_onsets, std::move(co)),
      xc_(std::move(xc)) {}

std::optional<BlinkModel::Release> CrossBlinkModel::pop(const std::vector<std::int64_t>& eye4) {
    auto b = peek_base();
    if (!b) return std::nullopt;
    const std::size_t T = b->T;
    std::vector<double> kfl, keys, left(T), right(T), lv;
    emap().key(b->fslice.data(), T, kfl);
    // The calibrated keys feed only eyes() below.
    xc_->keys(kfl.data(), T, keys);
    // Both eyes share the entry nearest the mean level of the raw keys; the
    // calibrated keys only shape the eyelid columns.
    for (std::size_t t = 0; t < T; ++t) {
        left[t] = kfl[t * 2];
        right[t] = kfl[t * 2 + 1];
    }
    std::vector<double> sstar;
    xc_->lev(left.data(), T, sstar);
    xc_->lev(right.data(), T, lv);
    for (std::size_t t = 0; t < T; ++t) sstar[t] = 0.5 * (sstar[t] + lv[t]);
    eyes(b->out.data(), T, kMotionCols, kMotionCols, 1, b->Rr.data(), keys.data(), eye4);

    Release r;
    r.T = T;
    r.sL.resize(T);
    const std::size_t E = P_.size();
    std::vector<double> D(E);
    auto prev = prev_;
    for (std::size_t t = 0; t < T; ++t) {
        // Distances are to the integer index k itself; only the size of P_ is used here.
        for (std::size_t k = 0; k < E; ++k) D[k] = std::fabs(sstar[t] - static_cast<double>(k));
        std::optional<std::int64_t> p;
        if (prev) p = prev->first;
        const std::int64_t best = choose(D.data(), E, p);
        // Both eyes share the pick, so prev holds it twice and only its first value is read.
        prev = std::make_pair(best, best);
        r.sL[t] = best;
    }
    r.sR = r.sL;
    r.rows = std::move(b->out);
    commit(b->t1, prev);
    return r;
}

}  // namespace orvane::unified
