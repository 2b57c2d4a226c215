/*
 * Makes AR(2) noise rows on demand. The constructor runs each channel's burn-in from zero. grow
 * appends whole blocks into a fresh interleaved store that copies the held rows. rows returns a
 * window sharing that store, then releases rows lying more than kAr2Keep behind its start. state_
 * carries each channel's last two values between blocks.
 */
#include "unified/assets/ar2.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::unified {

Ar2Noise::Ar2Noise(std::vector<Ar2Channel> ar, std::vector<std::unique_ptr<RandomSource>> rng)
    : ar_(std::move(ar)), rng_(std::move(rng)), store_(std::make_shared<std::vector<double>>()) {
    if (rng_.size() != ar_.size()) throw std::invalid_argument("AR2Noise: one generator per channel");
    // draws_ is sized for whichever is larger, burn-in or block, so both fills fit.
    draws_.resize(std::max(kAr2Burn, kAr2Block));
    for (std::size_t j = 0; j < ar_.size(); ++j) {
        const Ar2Channel& c = ar_[j];
        double y1 = 0.0, y2 = 0.0;
        rng_[j]->standard_normal(draws_.data(), kAr2Burn);
        // The first two draws only advance the generator.
        for (std::size_t t = 2; t < kAr2Burn; ++t) {
            const double e = draws_[t] * c.sig;
            const double v = ((c.a1 * y1) + (c.a2 * y2)) + e;
            y2 = y1;
            y1 = v;
        }
        state_.emplace_back(y1, y2);
    }
}

void Ar2Noise::grow(std::int64_t upto) {
    const std::size_t m = ar_.size();
    while (b0_ + std::int64_t(held_) < upto) {
        // Growth builds a new store, so any Ar2Rows still holding the old one keeps reading
        // unchanged values.
        auto next = std::make_shared<std::vector<double>>((held_ + kAr2Block) * m);
        std::copy(store_->begin() + off_ * m, store_->begin() + (off_ + held_) * m, next->begin());
        double* blk = next->data() + held_ * m;
        for (std::size_t j = 0; j < m; ++j) {
            const Ar2Channel& c = ar_[j];
            rng_[j]->standard_normal(draws_.data(), kAr2Block);
            auto [y1, y2] = state_[j];
            for (std::size_t t = 0; t < kAr2Block; ++t) {
                const double e = draws_[t] * c.sig;
                const double v = ((c.a1 * y1) + (c.a2 * y2)) + e;
                y2 = y1;
                y1 = v;
                // Rows are interleaved: row t of the block keeps channel j at t * m + j.
                blk[t * m + j] = v;
            }
            state_[j] = {y1, y2};
        }
        store_ = std::move(next);
        // The copy began at off_, so the new store starts with the first held row.
        off_ = 0;
        held_ += kAr2Block;
    }
}

Ar2Rows Ar2Noise::buffer() const {
    const std::size_t m = ar_.size();
    return Ar2Rows{store_, store_->data() + off_ * m, held_, m};
}

Ar2Rows Ar2Noise::rows(std::int64_t t0, std::int64_t t1) {
    if (t0 < b0_) throw std::out_of_range("AR2Noise: rows already released");
    // Growing to t0 as well keeps the buffer covering t0 even for an empty
    // request past the end (t1 < t0), so that dropping up to t0 stays inside it.
    grow(std::max(t0, t1));
    const std::size_t m = ar_.size();
    Ar2Rows out;
    out.owner = store_;
    out.m = m;
    const std::size_t first = std::size_t(t0 - b0_);
    out.data = store_->data() + (off_ + first) * m;
    out.rows = t1 > t0 ? std::size_t(t1 - t0) : 0;
    const std::int64_t drop = t0 - b0_;
    // Rows before t0 stay until more than kAr2Keep have piled up, then all go at once: with b0_ =
    // 0, t0 = kAr2Keep + 1 sets b0_ to t0, and a later t0 below it throws.
    if (drop > kAr2Keep) {
        off_ += std::size_t(drop);
        held_ -= std::size_t(drop);
        b0_ = t0;
    }
    return out;
}

}  // namespace orvane::unified
