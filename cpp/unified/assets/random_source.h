#pragma once
// Every random value of the unified renderer comes from a numpy generator
// (`numpy.random.default_rng`).  The core never draws numbers itself: it asks a
// RandomSource, which the bindings implement over a real numpy Generator
// (unified/python/numpy_random.h) and unit tests implement with a fixed script.
//
// One call of a method here is exactly one call of the numpy method of the
// same name with `size=n` (or with no size for the single-value forms).  That
// distinction matters: numpy's bounded integers share 32-bit halves of a
// 64-bit draw within one call, so n calls of size 1 and one call of size n
// can consume the generator differently.  Draw in batches only where the
// object's documented draw order is itself one numpy call.
//
// Implementations may raise (the numpy error, as a C++ exception); the core
// lets it pass through and leaves its own state as the failed draw leaves it.
#include <cstddef>
#include <cstdint>

namespace orvane::unified {

class RandomSource {
public:
    virtual ~RandomSource() = default;

    // Generator.standard_normal(size=n): n float64 normals, C order.
    virtual void standard_normal(double* out, std::size_t n) = 0;

    // Generator.random(size=n): n float64 uniforms in [0, 1).
    virtual void random(double* out, std::size_t n) = 0;

    // Generator.integers(low, high, size=n): n int64 values in [low, high).
    virtual void integers(std::int64_t low, std::int64_t high, std::int64_t* out, std::size_t n) = 0;

    // Generator.choice(k, p=p): one index in [0, k) drawn with probabilities
    // p[0..k-1] (numpy validates p: non-negative, finite, summing to 1).
    virtual std::int64_t choice(const double* p, std::size_t k) = 0;

    // Single-value forms: Generator.random() and Generator.integers(low, high)
    // with no size.  They consume the generator as a call with size 1 does.
    double random() {
        double v;
        random(&v, 1);
        return v;
    }
    std::int64_t integer(std::int64_t low, std::int64_t high) {
        std::int64_t v;
        integers(low, high, &v, 1);
        return v;
    }
};

}  // namespace orvane::unified
