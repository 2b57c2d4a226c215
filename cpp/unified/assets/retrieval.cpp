/*
 * Finds, per frame, the bank entry nearest a query key and keeps the previous pick under a
 * hysteresis rule. The constructor fixes the compared space: bank keys are kept as given or
 * centred by mu and multiplied by proj, and sd becomes one scale per compared dimension. distances
 * maps queries into that same space and takes scaled Euclidean distances through numpy_sum.
 * operator() runs hysteresis_choice frame by frame and feeds each result back through the public
 * prev, so the choice carries across frames and across calls.
 */
#include "unified/assets/retrieval.h"

#include <cmath>
#include <string>

#include "common/pyrules/repr.h"
#include "unified/errors.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

using pyrules::shape_text;

// Sums in a fixed order so the rounding is the same on every run: under eight values a running sum
// from -0.0, up to 128 values eight partial sums joined in a fixed tree plus a tail, and beyond
// that a recursive split into two halves.
double numpy_sum(const double* a, std::size_t n, std::ptrdiff_t stride) {
    if (n < 8) {
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j * stride];
        std::size_t i;
        // The blocks stop at the last multiple of eight. For n = 21 they cover indices 0..15, and
        // the tail loop adds 16..20 one by one after the tree.
        for (i = 8; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[(static_cast<std::ptrdiff_t>(i) + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * stride];
        return res;
    }
    // The first half is rounded down to a multiple of eight. For n = 200 it is 96, and the second
    // call takes 104.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_sum(a, n2, stride) + numpy_sum(a + static_cast<std::ptrdiff_t>(n2) * stride, n - n2, stride);
}

std::int64_t hysteresis_choice(const double* dist, std::size_t n, std::optional<std::int64_t> prev, double hyst) {
    // argmin: the first smallest; a NaN wins as numpy's argmin lets it.
    std::size_t best = 0;
    // The loop stops once the current best is NaN, so the first NaN found is kept. A NaN later in
    // the row replaces a finite best.
    for (std::size_t i = 1; i < n && !std::isnan(dist[best]); ++i)
        if (dist[i] < dist[best] || std::isnan(dist[i])) best = i;
    if (prev) {
        // A previous index counts from the end when negative, as numpy indexing does.
        const std::int64_t N = static_cast<std::int64_t>(n);
        if (*prev >= N || *prev < -N)
            throw IndexError("index " + std::to_string(*prev) + " is out of bounds for axis 1 with size " +
                             std::to_string(n));
        const std::size_t at = static_cast<std::size_t>(*prev < 0 ? *prev + N : *prev);
        // With a best distance of 2.0 and hyst 0.8 the bound is 2.5, so a previous entry at 2.4 is
        // kept. prev is returned exactly as given, so a negative index stays negative.
        if (dist[at] <= dist[best] / hyst) return *prev;
    }
    return static_cast<std::int64_t>(best);
}

Retrieval::Retrieval(const Tensor<double>& bank_key, const std::optional<Tensor<double>>& proj,
                     const std::optional<Tensor<double>>& mu, const Tensor<double>& sd, double hyst)
    : proj_(proj), mu_(mu), hyst_(hyst) {
    if (bank_key.ndim() != 2) throw ValueError("bank keys must be a table N x k, got shape " + shape_text(bank_key.shape));
    const std::size_t N = bank_key.shape[0];
    k_ = bank_key.shape[1];
    if (proj_) {
        // proj without mu is refused. mu without proj is stored but never read, because project
        // runs only when proj_ is set.
        if (!mu_) throw TypeError("a bank with a key projection needs its centre bank_mu");
        if (proj_->ndim() != 2 || proj_->shape[0] != k_)
            throw ValueError("bank projection of shape " + shape_text(proj_->shape) + " does not take keys of width " +
                             std::to_string(k_));
        if (mu_->size() != k_ && mu_->size() != 1)
            throw ValueError("bank centre of shape " + shape_text(mu_->shape) + " does not fit keys of width " +
                             std::to_string(k_));
        D_ = proj_->shape[1];
        // Bank keys are projected once here, so each query only projects its own keys. Kb_ is then
        // N x D, where D is the projection's column count.
        Kb_ = Tensor<double>({N, D_}, project(bank_key.data.data(), N, k_));
    } else {
        D_ = k_;
        Kb_ = bank_key;
    }
    // sd broadcasts along the last axis: every axis but the last must be 1.
    for (std::size_t a = 0; a + 1 < sd.ndim(); ++a)
        if (sd.shape[a] != 1) throw ValueError("bank scales of shape " + shape_text(sd.shape) + " do not broadcast");
    // sd may be a single value, which is repeated D times, or exactly D values, for example shape
    // (1, D). Any other count raises ValueError.
    if (sd.size() == 1) {
        sd_.assign(D_, sd.data[0]);
    } else if (sd.size() == D_) {
        sd_ = sd.data;
    } else {
        throw ValueError("bank scales of shape " + shape_text(sd.shape) + " do not fit keys of width " +
                         std::to_string(D_));
    }
}

std::vector<double> Retrieval::project(const double* keys, std::size_t T, std::size_t k) const {
    const auto& P = *proj_;
    const std::size_t D = P.shape[1];
    const double* mu = mu_->data.data();
    const bool mu1 = mu_->size() == 1;
    // The output size goes through checked_mul, so a T x D that would overflow raises ValueError
    // before any allocation.
    std::vector<double> c(k), out(checked_mul(T, D));
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t i = 0; i < k; ++i) c[i] = keys[t * k + i] - mu[mu1 ? 0 : i];
        for (std::size_t j = 0; j < D; ++j) {
            double s = 0.0;
            for (std::size_t i = 0; i < k; ++i) s += c[i] * P.data[i * D + j];
            out[t * D + j] = s;
        }
    }
    return out;
}

std::vector<double> Retrieval::distances(const double* keys, std::size_t T, std::size_t k) const {
    if (k != k_)
        throw ValueError("keys of width " + std::to_string(k) + " do not match bank keys of width " + std::to_string(k_));
    std::vector<double> projected;
    const double* Q = keys;
    if (proj_) {
        projected = project(keys, T, k);
        Q = projected.data();
    }
    const std::size_t N = Kb_.shape[0];
    std::vector<double> Dm(checked_mul(T, N)), sq(D_);
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t n = 0; n < N; ++n) {
            for (std::size_t i = 0; i < D_; ++i) {
                const double v = (Q[t * D_ + i] - Kb_.data[n * D_ + i]) / sd_[i];
                sq[i] = v * v;
            }
            // The D squares go through numpy_sum rather than a running loop, so for D of eight or
            // more they are added in pairwise blocks.
            Dm[t * N + n] = std::sqrt(numpy_sum(sq.data(), D_));
        }
    }
    return Dm;
}

std::vector<std::int64_t> Retrieval::operator()(const double* keys, std::size_t T, std::size_t k) {
    const auto Dm = distances(keys, T, k);
    const std::size_t N = Kb_.shape[0];
    std::vector<std::int64_t> out(T);
    // This is checked before any frame, so an empty bank raises without touching prev. With T = 0
    // nothing runs and prev is left unchanged.
    if (T > 0 && N == 0) throw ValueError("attempt to get argmin of an empty sequence");
    for (std::size_t t = 0; t < T; ++t) {
        out[t] = hysteresis_choice(Dm.data() + t * N, N, prev, hyst_);
        prev = out[t];
    }
    return out;
}

}  // namespace orvane::unified
