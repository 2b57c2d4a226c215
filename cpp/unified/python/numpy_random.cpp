/*
 * Implements NumpyRandom over a Python-level numpy Generator. Batch draws write straight into
 * caller memory through numpy's `out=` argument, integer draws are copied from a fresh array, and
 * weighted choice wraps the caller's probabilities in a temporary view.
 */
#include "numpy_random.h"

#include <nanobind/ndarray.h>

#include <cstring>

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// A writable numpy view of C++ memory, used as numpy's `out=` so that batch
// draws land in place without an intermediate array.
nb::object out_view(double* data, std::size_t n) {
    std::size_t shape[1] = {n};
    // With no owner and the reference policy, numpy neither copies nor frees `data`, so the view
    // is valid only while the caller's buffer is, which each use here keeps to one call.
    return nb::ndarray<nb::numpy, double, nb::ndim<1>>(data, 1, shape, nb::handle()).cast(nb::rv_policy::reference);
}

}  // namespace

nb::object default_rng(nb::handle seed) {
    nb::gil_scoped_acquire gil;
    return nb::module_::import_("numpy.random").attr("default_rng")(seed);
}

// The generator is held by pointer so the destructor can drop the reference while holding the GIL;
// a plain member would be destroyed after the destructor body, once the GIL guard is gone.
NumpyRandom::NumpyRandom(nb::object generator) : gen_(new nb::object(std::move(generator))) {}

NumpyRandom::~NumpyRandom() {
    nb::gil_scoped_acquire gil;
    delete gen_;
}

std::unique_ptr<NumpyRandom> NumpyRandom::from_seed(nb::handle seed) {
    return std::make_unique<NumpyRandom>(default_rng(seed));
}

nb::object NumpyRandom::generator() const { return *gen_; }

void NumpyRandom::standard_normal(double* out, std::size_t n) {
    nb::gil_scoped_acquire gil;
    if (n == 0) {
        // With nothing to fill, numpy is still called, with size 0, rather than being given a
        // zero-length view over `out`.
        gen_->attr("standard_normal")(0);
        return;
    }
    gen_->attr("standard_normal")("out"_a = out_view(out, n));
}

void NumpyRandom::random(double* out, std::size_t n) {
    nb::gil_scoped_acquire gil;
    if (n == 0) {
        gen_->attr("random")(0);
        return;
    }
    gen_->attr("random")("out"_a = out_view(out, n));
}

void NumpyRandom::integers(std::int64_t low, std::int64_t high, std::int64_t* out, std::size_t n) {
    nb::gil_scoped_acquire gil;
    // high is exclusive, as numpy's default; numpy returns n int64 values, which are copied into
    // `out` below.
    nb::object arr = gen_->attr("integers")(low, high, "size"_a = n, "dtype"_a = "int64");
    auto a = nb::cast<nb::ndarray<std::int64_t, nb::c_contig>>(arr, false);
    if (n) std::memcpy(out, a.data(), n * sizeof(std::int64_t));
}

std::int64_t NumpyRandom::choice(const double* p, std::size_t k) {
    nb::gil_scoped_acquire gil;
    std::size_t shape[1] = {k};
    // numpy reads p during the call only; the view needs no owner.
    nb::object pv = nb::ndarray<nb::numpy, const double, nb::ndim<1>>(p, 1, shape, nb::handle()).cast();
    return nb::cast<std::int64_t>(gen_->attr("choice")(k, "p"_a = pv));
}

}  // namespace orvane::unified::py
