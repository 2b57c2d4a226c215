#pragma once
// numpy arrays as plain C buffers for the composition stage: inputs
// converted to C-contiguous arrays of one element type (no copy when they
// already are), and new arrays allocated by numpy for results.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numpy_arrays.h"  // numpy()

namespace orvane::unified::py {

namespace nb = nanobind;

template <class T>
struct CArray {
    nb::object obj;  // the numpy array that owns `data`
    const T* data = nullptr;
    std::vector<std::size_t> shape;
    std::size_t size() const;
    std::size_t dim(std::size_t i) const { return shape.at(i); }
};

// numpy.ascontiguousarray(obj, dtype=T).
template <class T>
CArray<T> c_array(nb::handle obj);

// An index array as int64 (numpy.asarray, then a cast for other integer
// types); IndexError for non-integer arrays, as numpy gives for such indices.
CArray<std::int64_t> index_array(nb::handle obj);

// A new uninitialised numpy array.
template <class T>
struct OutArray {
    nb::object obj;
    T* data = nullptr;
};
template <class T>
OutArray<T> empty_array(const std::vector<std::size_t>& shape);

// bool(x) of any Python object, as the interpreter converts it (numpy
// scalars included); the conversion's own error otherwise. float(x) is
// py_float in numpy_arrays.h.
bool truthy(nb::handle x);


}  // namespace orvane::unified::py
