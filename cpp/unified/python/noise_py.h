#pragma once
// Noise sources as the bindings hold them, and the adapter through which a
// C++ consumer (the head-rotation generator) draws from whatever noise object
// the caller handed it.
#include <nanobind/nanobind.h>

#include <array>
#include <memory>

#include "unified/assets/noise.h"

namespace orvane::unified::py {

// The Python class NumpyNoise: a NumpyNoise core over a numpy Generator.
struct NumpyNoisePy {
    std::unique_ptr<NumpyNoise> core;

    // The generator (a caller may have set any object as `rng`), for the
    // cycle collector.
    std::array<nanobind::handle, 1> refs() const;
    void clear() { core.reset(); }
};

// A NoiseSource for any Python noise object.  A NumpyNoise is drawn from
// directly in C++; any other object (RecNoise, a caller's own class) is
// called by name: code(pr) with pr a 1 x K float64 array of the row,
// u() and x0(n).  The object is kept alive by the adapter.  Draws take the
// GIL themselves.
std::unique_ptr<NoiseSource> noise_source(nanobind::object noise);

}  // namespace orvane::unified::py
