/*
 * Numpy-facing wrappers for two native sample routines: f16rt rounds values through float16 and
 * back, and zscore_native standardises a buffer. Each converts its input, allocates an output of
 * the same shape and runs the native loop with the GIL released. zscore_array is also used by
 * Enc.block on the audio window.
 */
#include "bindings.h"
#include "feature_arrays.h"
#include "numpy_arrays.h"
#include "unified/features/features.h"
#include "unified/assets/float16.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

// f16rt(x): x as float32, rounded through float16 (ties to even), float32 again.
nb::object f16rt_array(nb::handle x) {
    // A contiguous float32 view lets the native routine walk the data as a flat array of n values.
    nb::object a = np_contig(x, "float32");
    const auto shape = shape_of(a);
    nb::object out = np_empty(shape, "float32");
    const std::size_t n = nb::cast<std::size_t>(a.attr("size"));
    const float* src = data_of<const float>(a);
    float* dst = data_of<float>(out);
    {
        nb::gil_scoped_release nogil;
        f16rt(src, dst, n);
    }
    return out;
}

nb::object zscore_array(nb::handle buf) {
    // The input is read as float64 and the result written as float32, with the shape kept.
    nb::object b64 = np_copy(buf, "float64");
    const auto shape = shape_of(b64);
    nb::object out = np_empty(shape, "float32");
    const std::size_t n = nb::cast<std::size_t>(b64.attr("size"));
    const double* src = data_of<const double>(b64);
    float* dst = data_of<float>(out);
    {
        nb::gil_scoped_release nogil;
        zscore_native(src, n, dst);
    }
    return out;
}

void bind_feature_funcs(nb::module_& m) {
    m.def("f16rt", &f16rt_array, "x"_a, "Round x through float16 and back to float32.");
    m.def("zscore_native", &zscore_array, "buf"_a, "Standardise a sample buffer to float32.");
}

}  // namespace orvane::unified::py
