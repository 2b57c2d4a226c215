#pragma once
// numpy arrays that own a buffer filled on the C++ side.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <vector>

namespace orvane::streaming::py {

template <typename T>
struct OwnedArray {
    T* data;
    nanobind::object array;
};

// A new C-contiguous numpy array of `shape`, left uninitialised for the
// caller to fill; its buffer lives as long as the array.
template <typename T>
OwnedArray<T> new_array(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t s : shape) n *= s;
    T* buf = new T[n > 0 ? n : 1];
    nanobind::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    nanobind::ndarray<nanobind::numpy, T> arr(buf, shape.size(), shape.data(), owner);
    return {buf, nanobind::cast(arr)};
}

}  // namespace orvane::streaming::py
