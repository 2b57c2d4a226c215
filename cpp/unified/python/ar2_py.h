#pragma once
// The Python class AR2Noise and access to its core for the blink model's
// bindings, which read noise rows in C++.
#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "unified/assets/ar2.h"

namespace orvane::unified::py {

struct Ar2NoisePy {
    std::unique_ptr<Ar2Noise> core;

    // The channels' generators, for the cycle collector; they hold nothing
    // of the caller's, so there is nothing to clear.
    std::vector<nanobind::handle> refs() const;
    void clear() {}
};

// The core of an AR2Noise object; nullptr for any other object (a caller's
// own noise class is then read through its `rows(t0, t1)` method).
Ar2Noise* ar2_of(nanobind::handle obj);

}  // namespace orvane::unified::py
