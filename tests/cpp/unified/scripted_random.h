#pragma once
// A RandomSource that replays fixed values and records the calls it served,
// for tests of draw counts, kinds and order without numpy.
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "unified/assets/random_source.h"

namespace orvane::unified::testing {

class ScriptedRandom : public RandomSource {
public:
    std::deque<double> normals, uniforms;
    std::deque<std::int64_t> ints, choices;
    // One entry per call: "normal:n", "random:n", "integers:lo:hi:n", "choice:k".
    std::vector<std::string> calls;

    void standard_normal(double* out, std::size_t n) override {
        calls.push_back("normal:" + std::to_string(n));
        for (std::size_t i = 0; i < n; ++i) out[i] = take(normals);
    }
    void random(double* out, std::size_t n) override {
        calls.push_back("random:" + std::to_string(n));
        for (std::size_t i = 0; i < n; ++i) out[i] = take(uniforms);
    }
    void integers(std::int64_t low, std::int64_t high, std::int64_t* out, std::size_t n) override {
        calls.push_back("integers:" + std::to_string(low) + ":" + std::to_string(high) + ":" + std::to_string(n));
        if (high <= low) throw std::invalid_argument("high <= 0");
        for (std::size_t i = 0; i < n; ++i) out[i] = take(ints);
    }
    std::int64_t choice(const double* p, std::size_t k) override {
        calls.push_back("choice:" + std::to_string(k));
        return take(choices);
    }
    using RandomSource::random;

private:
    template <class T>
    static T take(std::deque<T>& q) {
        if (q.empty()) throw std::out_of_range("script ran out");
        T v = q.front();
        q.pop_front();
        return v;
    }
};

}  // namespace orvane::unified::testing
