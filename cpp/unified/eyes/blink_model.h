#pragma once
// Blink and eyelid model of one stream.  Motion rows come in block by block
// with per-frame blink features; a logistic hazard over the time since the last
// blink and over window means of the features decides, frame by frame and with
// seeded draws, where blinks start; each blink lays a library closure profile
// into the blink profile.  Released rows get their 12 eye columns rewritten
// from head rotation, eye noise and the eyelid path of each eye's key, and each
// frame gets eye-bank indices chosen with hysteresis.
//
// The collaborators (eye map, eye noise, cross-eye calibration, generator) are
// reached through the small interfaces below so that the model runs the same
// whether they are native objects or Python ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "unified/constants.h"
#include "unified/eyes/eyelid.h"
#include "unified/assets/random_source.h"

namespace orvane::unified {

inline constexpr std::size_t kMotionCols = 69;
inline constexpr std::size_t kEyeCols = 12;

// The blink-model fit, as the model reads it.
struct BlinkFit {
    // hazard: s = ((z . w) + b) + shift with z = (x - mu_x) / sd_x
    std::vector<double> w, mu_x, sd_x;  // mu_x / sd_x: D values or a single one
    double b = 0.0;
    std::optional<double> q;  // chance of a flutter profile; none: never
    std::int64_t REF = 0;     // refractory gap in frames
    // library of closure profiles, L rows of NX values, with each row's rest level and flutter flag
    std::vector<double> lib;
    std::size_t L = 0, NX = 0;
    std::vector<double> pre;
    std::vector<bool> flut;
    std::int64_t k = 150;  // library entries kept, nearest the rest level
    // residual eye motion: rotation (3 x 12) and noise channels (m x 12) to eye columns
    std::vector<double> B, V;
    std::size_t m = 0;
    // averaging windows [t + a, t + b)
    std::vector<std::pair<std::int64_t, std::int64_t>> aw;
};

class EyeKeys {  // EyeMap.key
public:
    virtual ~EyeKeys() = default;
    // out: T x 2 keys (left, right) for the T profile values f.
    virtual void key(const double* f, std::size_t T, std::vector<double>& out) = 0;
};

class EyeNoiseRows {  // AR2Noise.rows
public:
    virtual ~EyeNoiseRows() = default;
    // out: (t1 - t0) x cols noise rows of frames t0 .. t1 - 1; sets cols.
    virtual void rows(std::int64_t t0, std::int64_t t1, std::vector<double>& out, std::size_t& cols) = 0;
};

class CrossKeys {  // XCal.keys and XCal.lev
public:
    virtual ~CrossKeys() = default;
    // out: T x 2 calibrated keys for the T x 2 raw keys kfl.
    virtual void keys(const double* kfl, std::size_t T, std::vector<double>& out) = 0;
    // out: T levels of the keys p (one eye's column).
    virtual void lev(const double* p, std::size_t T, std::vector<double>& out) = 0;
};

class BlinkModel {
public:
    struct Collaborators {
        std::unique_ptr<RandomSource> rng;
        std::unique_ptr<EyeKeys> emap;
        std::unique_ptr<EyeNoiseRows> noise;
    };

    // rest: the eye map's rest level per eye.  Throws std::invalid_argument
    // for an empty window list or a residual matrix of the wrong shape.
    BlinkModel(BlinkFit fit, std::array<double, 2> rest, std::vector<double> P, EyelidPath path,
               double shift, double ehyst, std::int64_t keep_onsets, Collaborators co);
    virtual ~BlinkModel() = default;
    BlinkModel(const BlinkModel&) = delete;
    BlinkModel& operator=(const BlinkModel&) = delete;

    // Queues T rows (T x 69 float32) with their features: fp (T x nfp) and fe
    // (T).  Refuses (std::invalid_argument, nothing changed) rows not 69 wide,
    // a feature width other than the first block's, or unequal lengths; a
    // block of no rows is ignored.
    void add(const float* rows, std::size_t T, std::size_t row_cols, const double* fp, std::size_t nfp,
             std::size_t fp_rows, const double* fe, std::size_t fe_len);
    // Makes the blink-profile buffer cover frames up to hi - 1.
    void f_need(std::int64_t hi);
    // Decides every frame from th to n - 1.
    void hazard();

    struct Base {
        std::size_t T = 0;
        std::vector<float> out;      // T x 69
        std::vector<double> Rr;      // T x 12
        std::vector<double> fslice;  // T profile values
        std::int64_t t1 = 0;
    };
    // Runs the hazard, then takes every queued row with its eye offsets and
    // profile; none when nothing is queued.
    std::optional<Base> base();
    // Writes out[t, eye4[j]] = float32(Rr[t, j] + eyelid delta of column j),
    // j < 12.  out is T rows of `cols` floats at row stride rs and column
    // stride cs; keys is T x 2 (row-major); eye4 indices may be negative
    // (counted from the end).  std::invalid_argument / std::out_of_range for a
    // malformed eye4.
    void eyes(float* out, std::size_t T, std::size_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs,
              const double* Rr, const double* keys, const std::vector<std::int64_t>& eye4) const;

    struct Release {
        std::size_t T = 0;
        std::vector<float> rows;  // T x 69
        std::vector<std::int64_t> sL, sR;
    };
    // Releases every queued row; none when nothing is queued.  The release is
    // committed only once all of it succeeded: an error leaves the queue, the
    // release cursor and the previous choice as they were.
    virtual std::optional<Release> pop(const std::vector<std::int64_t>& eye4);

    // ---- state, read-only ----
    const BlinkFit& fit() const { return fit_; }
    const std::vector<double>& P() const { return P_; }
    const std::vector<std::int64_t>& pool_f() const { return pool_f_; }
    const std::vector<std::int64_t>& pool_s() const { return pool_s_; }
    std::int64_t amin() const { return amin_; }
    const std::vector<double>& f() const { return f_; }
    std::int64_t fb() const { return fb_; }
    const std::vector<std::int64_t>& on() const { return on_; }
    std::int64_t n_on() const { return n_on_; }
    std::optional<std::int64_t> last() const { return last_; }
    std::int64_t th() const { return th_; }
    std::int64_t keep_onsets() const { return keep_onsets_; }
    bool has_cs() const { return has_cs_; }
    std::size_t K() const { return K_; }
    const std::vector<double>& cs() const { return cs_; }        // rows x K
    const std::vector<double>& cs_last() const { return cs_last_; }  // K
    std::int64_t cb() const { return cb_; }
    const std::vector<float>& pend() const { return pend_; }  // (n - done) x 69
    std::int64_t n() const { return n_; }
    std::int64_t done() const { return done_; }
    std::optional<std::pair<std::int64_t, std::int64_t>> prev() const { return prev_; }
    double shift() const { return shift_; }
    double ehyst() const { return ehyst_; }
    RandomSource& rng() { return *co_.rng; }

protected:
    // The release without committing it: pend and done untouched.
    std::optional<Base> peek_base();
    // Commits a release of frames done .. t1 - 1.
    void commit(std::int64_t t1, std::optional<std::pair<std::int64_t, std::int64_t>> prev);
    EyeKeys& emap() { return *co_.emap; }
    // Index of the smallest of D[0..E-1] (the first on ties, the first NaN if
    // any), kept at `prev` while D[prev] <= D[best] / ehyst.
    std::int64_t choose(const double* D, std::size_t E, std::optional<std::int64_t> prev) const;

    BlinkFit fit_;
    std::vector<double> P_;
    EyelidPath path_;
    double shift_, ehyst_;
    std::int64_t keep_onsets_;
    Collaborators co_;

    std::vector<std::int64_t> pool_f_, pool_s_;
    std::int64_t amin_ = 0;
    std::vector<double> f_;
    std::int64_t fb_ = 0;
    std::vector<std::int64_t> on_;
    std::int64_t n_on_ = 0;
    std::optional<std::int64_t> last_;
    std::int64_t th_ = 0;
    bool has_cs_ = false;
    std::size_t K_ = 0;
    std::vector<double> cs_, cs_last_;
    std::int64_t cb_ = 0;
    std::vector<float> pend_;
    std::int64_t n_ = 0, done_ = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> prev_;
};

// The variant for identities with a cross-eye calibration: calibrated keys for
// the eyelid columns and one eye-bank index per frame shared by both eyes, the
// integer level nearest the mean level of the two raw keys.
class CrossBlinkModel : public BlinkModel {
public:
    CrossBlinkModel(BlinkFit fit, std::array<double, 2> rest, std::vector<double> P, EyelidPath path,
                    double shift, double ehyst, std::int64_t keep_onsets, Collaborators co,
                    std::unique_ptr<CrossKeys> xc);
    std::optional<Release> pop(const std::vector<std::int64_t>& eye4) override;

private:
    std::unique_ptr<CrossKeys> xc_;
};

}  // namespace orvane::unified
