// tempo_wsola and the working-scale conversions.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "kernels_py.h"
#include "model_host/chain/wsola.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::model_host::py {
namespace {

using OutF32 = nb::ndarray<nb::numpy, float>;

// A new, writable float32 numpy array of the given shape.
template <typename Shape>
std::pair<nb::object, float*> new_f32(const Shape& shape, std::size_t ndim, std::size_t count) {
    // A zero count still allocates one float so the pointer is never null, while the shape keeps
    // its zero extent.
    float* data = new float[count ? count : 1];
    // The capsule frees the block when numpy releases the array.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    return {nb::cast(OutF32(data, ndim, shape.data(), owner)), data};
}

// The input as a contiguous float32 or float64 array (other numeric types go
// through float64, which holds them exactly where it matters).
nb::object as_audio(nb::handle x, bool& is_f32) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(x);
    // Only float32 input stays float32; float64, integer and other numeric input is converted to
    // float64.
    is_f32 = nb::cast<std::string>(arr.attr("dtype").attr("name")) == "float32";
    return np.attr("ascontiguousarray")(arr, "dtype"_a = is_f32 ? "float32" : "float64");
}

nb::object tempo_wsola(nb::handle x, double factor) {
    bool f32 = false;
    nb::object arr = as_audio(x, f32);
    if (nb::cast<int>(arr.attr("ndim")) != 1) throw nb::value_error("one-dimensional audio required");
    // A factor of 0 raises ZeroDivisionError, as Python float division does, before any output
    // length is computed.
    if (factor == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    const std::size_t n = nb::cast<std::size_t>(arr.attr("size"));
    // The output is always float32, whatever the input dtype, with the length that
    // wsola_output_length gives for n and the factor.
    const std::size_t n_out = wsola_output_length(n, factor);
    std::array<std::size_t, 1> shape{n_out};
    auto [result, out] = new_f32(shape, 1, n_out);
    // The scratch is per thread, so calls running on different threads while the GIL is released
    // never share it, and a thread's later calls reuse it.
    static thread_local WsolaScratch scratch;
    if (f32) {
        auto in = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig>>(arr);
        // Safe to drop the GIL: `arr` and `result` are held in this frame and keep the input and
        // output alive.
        nb::gil_scoped_release nogil;
        wsola_compress(in.data(), n, out, scratch, factor);
    } else {
        auto in = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig>>(arr);
        nb::gil_scoped_release nogil;
        wsola_compress(in.data(), n, out, scratch, factor);
    }
    return result;
}

template <typename F>
nb::object elementwise(nb::handle x, const char* dtype, F f) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("ascontiguousarray")(x, "dtype"_a = dtype);
    auto in = nb::cast<nb::ndarray<nb::c_contig>>(arr);
    std::vector<std::size_t> shape(in.ndim());
    for (std::size_t k = 0; k < in.ndim(); ++k) shape[k] = in.shape(k);
    auto [result, out] = new_f32(shape, in.ndim(), in.size());
    f(in.data(), in.size(), out);
    return result;
}

}  // namespace

void bind_wsola(nb::module_& m) {
    // The WSOLA constants are exported so that Python code sees the same values as the kernel.
    m.attr("SR_WSOLA_SEGMENT") = SR_WSOLA_SEGMENT;
    m.attr("SR_WSOLA_OVERLAP") = SR_WSOLA_OVERLAP;
    m.attr("SR_WSOLA_SEARCH") = SR_WSOLA_SEARCH;
    m.def("tempo_wsola", &tempo_wsola, "x"_a, "factor"_a = WSOLA_DEFAULT_FACTOR);
    m.def("_wsola_to_buf", [](nb::handle d) {
        return elementwise(d, "float64", [](const void* p, std::size_t n, float* out) {
            const double* in = static_cast<const double*>(p);
            for (std::size_t k = 0; k < n; ++k) out[k] = wsola_to_buf(in[k]);
        });
    }, "d"_a);
    m.def("_wsola_from_buf", [](nb::handle v) {
        return elementwise(v, "float32", [](const void* p, std::size_t n, float* out) {
            const float* in = static_cast<const float*>(p);
            for (std::size_t k = 0; k < n; ++k) out[k] = wsola_from_buf(in[k]);
        });
    }, "v"_a);
}

}  // namespace orvane::model_host::py
