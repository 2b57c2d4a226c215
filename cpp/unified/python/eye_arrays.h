#pragma once
// numpy in and out for the eye-model bindings: inputs are converted by numpy
// itself (so every dtype numpy accepts converts as numpy converts it), outputs
// are new numpy arrays that own C++ vectors.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvane::unified::py {

namespace nb = nanobind;

inline nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A numpy array converted to T, in C order, with its original shape (a 0-d
// input keeps an empty shape although its data holds one value).
template <class T>
struct Arr {
    nb::object obj;
    std::vector<std::size_t> shape;
    const T* data = nullptr;
    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    std::size_t ndim() const { return shape.size(); }
};

template <class T>
const char* dtype_name();
template <>
inline const char* dtype_name<double>() { return "float64"; }
template <>
inline const char* dtype_name<float>() { return "float32"; }
template <>
inline const char* dtype_name<std::int64_t>() { return "int64"; }
template <>
inline const char* dtype_name<bool>() { return "bool"; }

template <class T>
Arr<T> as_array(nb::handle x) {
    using namespace nb::literals;
    nb::module_ np = numpy();
    nb::object a = np.attr("asarray")(x, "dtype"_a = dtype_name<T>());
    Arr<T> r;
    for (nb::handle s : nb::tuple(a.attr("shape"))) r.shape.push_back(nb::cast<std::size_t>(s));
    r.obj = np.attr("ascontiguousarray")(a);
    auto v = nb::cast<nb::ndarray<const T, nb::c_contig, nb::device::cpu>>(r.obj);
    r.data = v.data();
    return r;
}

// A new numpy array owning `v`, of the given shape.
template <class T>
nb::object to_numpy(std::vector<T> v, std::initializer_list<std::size_t> shape) {
    if (v.empty()) v.reserve(1);
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(heap->data(), shape, owner).cast();
}

template <class T>
nb::object to_numpy(std::vector<T> v, const std::vector<std::size_t>& shape) {
    if (v.empty()) v.reserve(1);
    auto* heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(heap->data(), shape.size(), shape.data(), owner).cast();
}

inline nb::list float_list(const double* v, std::size_t n) {
    nb::list l;
    for (std::size_t i = 0; i < n; ++i) l.append(nb::float_(v[i]));
    return l;
}

}  // namespace orvane::unified::py
