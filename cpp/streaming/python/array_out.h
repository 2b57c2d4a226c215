#pragma once
// New one-dimensional numpy arrays owned by a capsule, for results of the core.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>

namespace orvane::streaming::py {

template <typename T>
using Array1 = nanobind::ndarray<nanobind::numpy, T, nanobind::ndim<1>>;

template <typename T>
using In1 = nanobind::ndarray<const T, nanobind::ndim<1>, nanobind::c_contig, nanobind::device::cpu>;

template <typename T>
Array1<T> make_array1(std::size_t n, T** data) {
    T* p = new T[n > 0 ? n : 1]();
    nanobind::capsule owner(p, [](void* q) noexcept { delete[] static_cast<T*>(q); });
    *data = p;
    return Array1<T>(p, {n}, owner);
}

}  // namespace orvane::streaming::py
