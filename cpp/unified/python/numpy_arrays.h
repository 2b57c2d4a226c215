#pragma once
// Small numpy helpers for the bindings of the audio-feature, noise and
// B-spline concerns: conversions that numpy itself performs, and new arrays
// for C++ results.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvane::unified::py {

namespace nb = nanobind;

nb::module_ numpy();

// numpy.array(obj, dtype=dtype, order="C"): a new C-contiguous array.
nb::object np_copy(nb::handle obj, const char* dtype);
// numpy.asarray(obj, dtype=dtype) made C-contiguous (no copy when it already is).
nb::object np_contig(nb::handle obj, const char* dtype);

std::vector<std::size_t> shape_of(nb::handle arr);

// The numpy array `arr` in this machine's byte order: itself when it already
// is, else a copy holding the same values and element type, byte-swapped as
// numpy's astype does (arrays saved on a big-endian machine read right).
nb::object native_order(nb::handle arr);

// numpy.empty(shape, dtype=dtype).
nb::object np_empty(const std::vector<std::size_t>& shape, const char* dtype);

template <class T>
T* data_of(nb::handle arr) {
    return nb::cast<nb::ndarray<T, nb::c_contig>>(arr, false).data();
}

// A new numpy array of `dtype` holding a copy of the shape's worth of values at `src`.
template <class T>
nb::object new_array(const T* src, std::vector<std::size_t> shape, const char* dtype) {
    nb::object a = np_empty(shape, dtype);
    const std::size_t n = nb::cast<std::size_t>(a.attr("size"));
    if (n) std::memcpy(data_of<T>(a), src, n * sizeof(T));
    return a;
}

// A read-only numpy array over C++ memory kept alive by `owner`.
template <class T, class Owner>
nb::object readonly_view(const T* data, const std::vector<std::size_t>& shape, Owner owner) {
    auto* keep = new Owner(std::move(owner));
    nb::capsule cap(keep, [](void* p) noexcept { delete static_cast<Owner*>(p); });
    return nb::ndarray<nb::numpy, const T>(data, shape.size(), shape.data(), cap).cast();
}

// int(obj) and float(obj) as Python evaluates them.
nb::object py_int(nb::handle obj);
// int(obj) as a 64-bit integer; ValueError naming `what` when it does not fit.
std::int64_t py_int64(nb::handle obj, const std::string& what);
double py_float(nb::handle obj);
// obj[key] with Python's own errors (KeyError, IndexError).
nb::object py_getitem(nb::handle obj, nb::handle key);
nb::object py_getitem(nb::handle obj, const char* key);

}  // namespace orvane::unified::py
