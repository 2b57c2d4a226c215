#pragma once
// The RandomSource of the bindings: a numpy Generator driven from C++.  Each
// method takes the GIL for the duration of its numpy call, so core code may
// call it with the GIL released; numpy's own errors come out as
// nanobind::python_error.
#include <nanobind/nanobind.h>

#include <memory>

#include "unified/assets/random_source.h"

namespace orvane::unified::py {

class NumpyRandom final : public RandomSource {
public:
    // Wraps an existing numpy.random.Generator (shared with Python: draws made
    // through either side advance the same stream).
    explicit NumpyRandom(nanobind::object generator);
    ~NumpyRandom() override;
    NumpyRandom(const NumpyRandom&) = delete;
    NumpyRandom& operator=(const NumpyRandom&) = delete;

    // numpy.random.default_rng(seed): `seed` is whatever default_rng takes
    // (an int, a list of ints such as [base, j]).
    static std::unique_ptr<NumpyRandom> from_seed(nanobind::handle seed);

    void standard_normal(double* out, std::size_t n) override;
    void random(double* out, std::size_t n) override;
    void integers(std::int64_t low, std::int64_t high, std::int64_t* out, std::size_t n) override;
    std::int64_t choice(const double* p, std::size_t k) override;
    using RandomSource::random;

    // The Generator itself, for Python attributes that expose it.  Needs the GIL.
    nanobind::object generator() const;
    nanobind::handle handle() const { return *gen_; }

private:
    nanobind::object* gen_;  // deleted under the GIL
};

// numpy.random.default_rng(seed) as a Python object.
nanobind::object default_rng(nanobind::handle seed);

}  // namespace orvane::unified::py
