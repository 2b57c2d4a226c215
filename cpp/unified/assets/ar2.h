#pragma once
// Independent AR(2) noise channels addressed by absolute row: rows are made
// ahead in whole blocks, held in a buffer and dropped once they lie far
// enough behind the reader.  A row's values depend only on the channel
// parameters, the seed and the row index, never on how rows were asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "unified/constants.h"
#include "unified/assets/random_source.h"

namespace orvane::unified {

inline constexpr std::size_t kAr2Block = AR2_BLOCK;  // rows per growth step
inline constexpr std::size_t kAr2Burn = BURN;        // burn-in draws per channel
inline constexpr std::int64_t kAr2Keep = 4 * std::int64_t(kAr2Block);  // rows kept behind the reader

struct Ar2Channel {
    double a1, a2, sig;
};

// Base seed of the channel generators, from the stream seed reduced to its
// low 32 bits: generator j is seeded with [base, j].
inline std::uint32_t ar2_base_seed(std::uint32_t seed_low32) { return seed_low32 ^ 0x5A5A5A5Au; }

// A read-only range of buffered rows (rows x m, row-major).  `owner` keeps the
// storage alive after the buffer has moved on.
struct Ar2Rows {
    std::shared_ptr<const std::vector<double>> owner;
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t m = 0;
};

class Ar2Noise {
public:
    // One generator per channel, in channel order; runs the burn-in.
    Ar2Noise(std::vector<Ar2Channel> ar, std::vector<std::unique_ptr<RandomSource>> rng);

    // Rows t0 .. t1 - 1.  Throws std::out_of_range("AR2Noise: rows already
    // released") when t0 lies before the first held row.
    Ar2Rows rows(std::int64_t t0, std::int64_t t1);

    // Generates whole blocks until row upto - 1 exists.
    void grow(std::int64_t upto);

    std::int64_t b0() const { return b0_; }
    std::size_t channels() const { return ar_.size(); }
    std::size_t held() const { return held_; }
    Ar2Rows buffer() const;
    const std::vector<Ar2Channel>& ar() const { return ar_; }
    // Per channel: latest value, then the one before it.
    const std::vector<std::pair<double, double>>& state() const { return state_; }
    RandomSource& rng(std::size_t j) { return *rng_[j]; }

private:
    std::vector<Ar2Channel> ar_;
    std::vector<std::unique_ptr<RandomSource>> rng_;
    std::vector<std::pair<double, double>> state_;
    // Rows are held in `store_` from row `off_` on; growth makes a new store
    // (earlier results keep the old one), dropping only moves `off_`.
    std::shared_ptr<std::vector<double>> store_;
    std::size_t off_ = 0;
    std::size_t held_ = 0;
    std::int64_t b0_ = 0;
    std::vector<double> draws_;
};

}  // namespace orvane::unified
