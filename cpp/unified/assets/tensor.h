#pragma once
// Plain typed arrays of the core and the conversion of an archive array of any
// numeric element type into one.  The conversion follows numpy's astype with
// C order: integers and booleans widen, floats truncate toward zero into
// integers (a value that does not fit, NaN included, becomes INT64_MIN as on
// x86), doubles round to nearest into float32.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unified/assets/size_limits.h"

namespace orvane::unified {

enum class DType { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F16, F32, F64 };

const char* dtype_name(DType t);

// A strided view of someone else's array (an npz member, a numpy argument).
struct ArrayView {
    DType dtype = DType::F64;
    const void* data = nullptr;
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;  // in bytes

    std::size_t size() const;
    bool c_contiguous() const;
};

template <class T>
struct Tensor {
    std::vector<T> data;
    std::vector<std::size_t> shape;

    Tensor() = default;
    Tensor(std::vector<std::size_t> s) : shape(std::move(s)) { data.resize(count(shape)); }
    Tensor(std::vector<std::size_t> s, std::vector<T> d) : data(std::move(d)), shape(std::move(s)) {}

    static std::size_t count(const std::vector<std::size_t>& s) { return checked_count(s); }
    std::size_t size() const { return data.size(); }
    std::size_t ndim() const { return shape.size(); }
    ArrayView view() const;
};

// C-ordered copy of `v` converted to T (T is std::int64_t, double or float).
template <class T>
Tensor<T> convert(const ArrayView& v);

extern template Tensor<std::int64_t> convert<std::int64_t>(const ArrayView&);
extern template Tensor<double> convert<double>(const ArrayView&);
extern template Tensor<float> convert<float>(const ArrayView&);

template <class T>
constexpr DType dtype_of();
template <> constexpr DType dtype_of<std::int64_t>() { return DType::I64; }
template <> constexpr DType dtype_of<double>() { return DType::F64; }
template <> constexpr DType dtype_of<float>() { return DType::F32; }

template <class T>
ArrayView Tensor<T>::view() const {
    ArrayView v;
    v.dtype = dtype_of<T>();
    v.data = data.data();
    v.shape = shape;
    v.strides.assign(shape.size(), 0);
    std::ptrdiff_t st = sizeof(T);
    for (std::size_t i = shape.size(); i-- > 0;) {
        v.strides[i] = st;
        st *= static_cast<std::ptrdiff_t>(shape[i]);
    }
    return v;
}

}  // namespace orvane::unified
