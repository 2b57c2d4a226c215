/*
 * Turns numpy arrays into typed C buffers for the composition stage. c_array and index_array
 * convert inputs with numpy and wrap the result as a CArray whose `obj` keeps the data alive.
 * empty_array lets numpy allocate a result that C++ then fills. The explicit instantiations at the
 * end fix which element types other files may use.
 */
#include "np_buffers.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

namespace orvane::unified::py {

bool truthy(nb::handle x) {
    const int v = PyObject_IsTrue(x.ptr());
    // PyObject_IsTrue gives -1 when the object's __bool__ or __len__ raised, and that pending
    // exception is rethrown.
    if (v < 0) throw nb::python_error();
    return v != 0;
}

template <class T>
static const char* dtype_text() {
    if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
    else return "uint8";
}

template <class T>
std::size_t CArray<T>::size() const {
    std::size_t n = 1;
    // A 0-d shape gives 1 and any zero axis gives 0; for example, shape {2, 3} gives 6.
    for (auto s : shape) n *= s;
    return n;
}

template <class T>
static CArray<T> from_numpy(nb::object arr) {
    // Without conversion, the cast succeeds only for a C-contiguous array of T, which c_array's
    // ascontiguousarray call provides.
    auto nd = nb::cast<nb::ndarray<nb::ro, T, nb::c_contig>>(arr);
    CArray<T> out;
    out.data = nd.data();
    for (std::size_t i = 0; i < nd.ndim(); ++i) out.shape.push_back(nd.shape(i));
    out.obj = std::move(arr);
    return out;
}

template <class T>
CArray<T> c_array(nb::handle obj) {
    return from_numpy<T>(numpy().attr("ascontiguousarray")(obj, nb::arg("dtype") = dtype_text<T>()));
}

CArray<std::int64_t> index_array(nb::handle obj) {
    nb::object a = numpy().attr("asarray")(obj);
    const char kind = nb::cast<std::string>(a.attr("dtype").attr("kind"))[0];
    // kind is 'i' for signed and 'u' for unsigned integers, so bool ('b') and float arrays are
    // refused here.
    if (kind != 'i' && kind != 'u')
        throw nb::index_error(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
    return c_array<std::int64_t>(a);
}

template <class T>
OutArray<T> empty_array(const std::vector<std::size_t>& shape) {
    nb::list dims;
    for (auto s : shape) dims.append(s);
    nb::object a = numpy().attr("empty")(nb::tuple(dims), nb::arg("dtype") = dtype_text<T>());
    // This view is writable, unlike from_numpy's, so the caller can fill the new array through
    // `data`.
    auto nd = nb::cast<nb::ndarray<T, nb::c_contig>>(a);
    return OutArray<T>{a, nd.data()};
}

template struct CArray<float>;
template struct CArray<double>;
template struct CArray<std::int64_t>;
template CArray<float> c_array<float>(nb::handle);
template CArray<double> c_array<double>(nb::handle);
template CArray<std::int64_t> c_array<std::int64_t>(nb::handle);
template OutArray<float> empty_array<float>(const std::vector<std::size_t>&);
template OutArray<double> empty_array<double>(const std::vector<std::size_t>&);
template OutArray<std::uint8_t> empty_array<std::uint8_t>(const std::vector<std::size_t>&);

}  // namespace orvane::unified::py
