#include "model_host/chain/wsola.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvane::model_host {
namespace {

constexpr int OV = SR_WSOLA_OVERLAP;
constexpr int HOP = SR_WSOLA_SEGMENT - SR_WSOLA_OVERLAP;  // 1120 output samples per block
constexpr int HALF = (SR_WSOLA_SEARCH - 1) / 2;             // search radius 117
constexpr std::int64_t PAD = HALF + SR_WSOLA_SEGMENT + 1;   // 1430
// Candidates are scored in groups held in registers; the last group reads a
// few windows past the search range, whose scores are dropped.
constexpr int GROUP = 32;
constexpr int N_CAND = ((SR_WSOLA_SEARCH + GROUP - 1) / GROUP) * GROUP;  // 240

constexpr double I32_LO = -2147483648.0;
constexpr double I32_HI = 2147483647.0;

inline double clip_i32(double v) {
    // Comparisons are false for NaN, which passes through unchanged.
    if (v < I32_LO) return I32_LO;
    if (v > I32_HI) return I32_HI;
    return v;
}

struct Ramps {
    std::array<float, OV> w{};  // fade-in
    std::array<float, OV> u{};  // fade-out
    Ramps() {
        // float(i) * float(1/192), not i/192 rounded: the two differ in places.
        const float inv = 1.0f / 192.0f;
        for (int i = 0; i < OV; ++i) {
            w[i] = static_cast<float>(i) * inv;
            u[i] = 1.0f - w[i];
        }
    }
};
const Ramps kRamps;

// Sum of squared differences of every candidate window against `tail`, each
// a running double sum in sample order.  Candidates run across the vector
// lanes, so the order of additions within each sum is untouched.
__attribute__((target_clones("avx512f", "avx2", "default")))
void score_candidates(const float* first, const float* tail, double* scores) {
    for (int j0 = 0; j0 < N_CAND; j0 += GROUP) {
        double acc[GROUP] = {};
        const float* p = first + j0;
        for (int i = 0; i < OV; ++i) {
            const double t = static_cast<double>(tail[i]);
            for (int k = 0; k < GROUP; ++k) {
                const double d = static_cast<double>(p[i + k]) - t;
                acc[k] += d * d;
            }
        }
        for (int k = 0; k < GROUP; ++k) scores[j0 + k] = acc[k];
    }
}

// argmin as the array library does it: the first NaN wins, else the first
// smallest value.
int pick_candidate(const double* scores) {
    for (int j = 0; j < SR_WSOLA_SEARCH; ++j) {
        if (std::isnan(scores[j])) return j;
    }
    int best = 0;
    for (int j = 1; j < SR_WSOLA_SEARCH; ++j) {
        if (scores[j] < scores[best]) best = j;
    }
    return best;
}

// Whole-array conversions, so that rounding can use vector instructions.
inline float to_buf_one(double x) {
    const double v = clip_i32(std::trunc(x * 2147483648.0));
    return static_cast<float>(std::floor((v + 64.0) / 128.0));
}

inline float from_buf_one(float v) {
    const double d = clip_i32(std::floor(static_cast<double>(v) + 0.5) * 128.0);
    return static_cast<float>(d / 2147483648.0);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void to_working_scale(const float* in, std::size_t n, float* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = to_buf_one(static_cast<double>(in[k]));
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void to_working_scale(const double* in, std::size_t n, float* out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = to_buf_one(in[k]);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void from_working_scale(float* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) v[k] = from_buf_one(v[k]);
}

template <typename T>
void compress(const T* in, std::size_t n, float* out, WsolaScratch& scratch, double factor) {
    const std::size_t n_out = wsola_output_length(n, factor);
    if (n_out == 0) return;
    const double skip = factor * static_cast<double>(HOP);
    const std::size_t n_blocks = (n_out + HOP - 1) / HOP;
    const double last_nom = std::floor(static_cast<double>(n_blocks - 1) * skip + 0.5);
    // Zeros before and after the input: at least the fixed pad, and enough
    // for every window the search can ask for, so windows read zeros outside
    // the input exactly as an out-of-range read would.
    const std::int64_t left = PAD;
    const std::int64_t ni = static_cast<std::int64_t>(n);
    const std::int64_t reach = static_cast<std::int64_t>(last_nom) + HALF + N_CAND + OV;
    const std::int64_t right = std::max<std::int64_t>(PAD + N_CAND, reach - ni + 1);
    const std::size_t total = static_cast<std::size_t>(left + ni + right);
    if (scratch.padded.size() < total) scratch.padded.resize(total);
    float* padded = scratch.padded.data();
    std::fill(padded, padded + left, 0.0f);
    to_working_scale(in, n, padded + left);
    std::fill(padded + left + ni, padded + total, 0.0f);
    const float* buf = padded + left;

    // Input samples from index a on, zeros outside [0, n).
    auto take = [&](std::int64_t a, int cnt, float* dst) {
        for (int k = 0; k < cnt; ++k) {
            const std::int64_t idx = a + k;
            dst[k] = (idx >= 0 && idx < ni) ? buf[idx] : 0.0f;
        }
    };

    alignas(64) float blkbuf[HOP];
    alignas(64) float tail[OV];
    alignas(64) float head[OV];
    alignas(64) double scores[N_CAND];
    std::int64_t q = 0;
    for (std::size_t blk = 0; blk * HOP < n_out; ++blk) {
        const std::size_t o0 = blk * HOP;
        const std::size_t emit = std::min<std::size_t>(HOP, n_out - o0);
        if (blk == 0) {
            take(0, HOP, blkbuf);
        } else {
            take(q + HOP, OV, tail);
            const std::int64_t nom =
                static_cast<std::int64_t>(std::floor(static_cast<double>(blk) * skip + 0.5));
            score_candidates(buf + (nom - HALF), tail, scores);
            const int j = pick_candidate(scores);
            const std::int64_t qj = nom + (j - HALF);
            take(qj, OV, head);
            for (int i = 0; i < OV; ++i) {
                const float a = tail[i] * kRamps.u[i];
                const float b = head[i] * kRamps.w[i];
                blkbuf[i] = a + b;
            }
            take(qj + OV, HOP - OV, blkbuf + OV);
            q = qj;
        }
        std::memcpy(out + o0, blkbuf, emit * sizeof(float));
    }
    from_working_scale(out, n_out);
}

}  // namespace

float wsola_to_buf(double x) { return to_buf_one(x); }

float wsola_from_buf(float v) { return from_buf_one(v); }

std::size_t wsola_output_length(std::size_t n, double factor) {
    if (factor == 0.0) throw std::domain_error("float division by zero");
    const double v = std::floor(static_cast<double>(n) / factor + 0.5);
    if (!(v > 0.0)) return 0;  // negative or NaN
    if (v >= 9.0e15) throw std::length_error("output length too large");
    return static_cast<std::size_t>(v);
}

void wsola_compress(const float* in, std::size_t n, float* out, WsolaScratch& scratch, double factor) {
    compress(in, n, out, scratch, factor);
}

void wsola_compress(const double* in, std::size_t n, float* out, WsolaScratch& scratch, double factor) {
    compress(in, n, out, scratch, factor);
}

}  // namespace orvane::model_host
