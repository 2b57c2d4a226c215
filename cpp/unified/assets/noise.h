#pragma once
// Noise sources of the head-rotation generator: per motion token a
// categorical code, one uniform value and one vector of normal values.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "unified/assets/random_source.h"

namespace orvane::unified {

// What the head-rotation generator draws from.  `p` is the first row of the
// context graph's probabilities (K values, not necessarily normalised).
class NoiseSource {
public:
    virtual ~NoiseSource() = default;
    virtual std::int64_t code(const double* p, std::size_t k) = 0;
    virtual float u() = 0;
    virtual void x0(float* out, std::size_t n) = 0;
};

// Draws from one seeded generator shared by all three operations, so every
// value depends on every draw before it: a code is one `choice` over the
// row divided by its own sum, `u` one `random` rounded to float32, `x0` one
// float64 `standard_normal` of size n rounded to float32.
class NumpyNoise final : public NoiseSource {
public:
    explicit NumpyNoise(std::unique_ptr<RandomSource> rng) : rng_(std::move(rng)) {}
    std::int64_t code(const double* p, std::size_t k) override;
    float u() override;
    void x0(float* out, std::size_t n) override;

    RandomSource& rng() { return *rng_; }
    void set_rng(std::unique_ptr<RandomSource> rng) { rng_ = std::move(rng); }

private:
    std::unique_ptr<RandomSource> rng_;
};

}  // namespace orvane::unified
