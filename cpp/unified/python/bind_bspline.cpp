/*
 * Exposes two B-spline evaluations to Python: `_Np`, the cardinal B-spline of a given degree at
 * each input, and `bweights`, the weights of the p + 1 control points for each parameter value.
 * Both copy the input into a fresh float64 array, allocate the output, and release the GIL for the
 * core loop. Degrees pass through `degree`, which accepts only integer-like values.
 */
#include "bindings.h"
#include "numpy_arrays.h"
#include "unified/motion/bspline.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// A degree used as a count (binomials, factorial, columns): an integer only.
std::int64_t degree(nb::handle p) {
    // `PyNumber_Index` rejects floats such as 2.0 with Python's TypeError, while ints, numpy
    // integers and bools pass.
    PyObject* r = PyNumber_Index(p.ptr());
    if (!r) throw nb::python_error();
    return py_int64(nb::steal(r), "the B-spline degree");
}

}  // namespace

void bind_bspline(nb::module_& m) {
    m.def(
        "_Np",
        [](nb::handle x, nb::handle p) {
            // A private float64 copy, so the core reads a buffer that no Python code can change
            // once the GIL is released.
            nb::object a = np_copy(x, "float64");
            const std::int64_t deg = degree(p);
            nb::object out = np_empty(shape_of(a), "float64");
            const std::size_t n = nb::cast<std::size_t>(a.attr("size"));
            const double* src = data_of<const double>(a);
            double* dst = data_of<double>(out);
            // Every Python object is created before this point, and from here on only the raw
            // buffers are touched.
            nb::gil_scoped_release nogil;
            cardinal_bspline(src, n, deg, dst);
            return out;
        },
        "x"_a, "p"_a, "Cardinal B-spline of degree p on the knots 0 .. p + 1.");
    m.def(
        "bweights",
        [](nb::handle u, nb::handle p) {
            nb::object a = np_copy(u, "float64");
            // Degree 3 is recognised by value, so 3.0 takes the closed form too.
            const bool cubic = p.equal(nb::int_(3));
            const std::int64_t deg = cubic ? 3 : degree(p);
            // `_Np` has no such check, so a negative degree there goes to the core unchecked.
            if (deg < 0) throw nb::value_error("B-spline degree must not be negative");
            auto shape = shape_of(a);
            // The output has the input's shape plus one axis of deg + 1 weights; for example, u of
            // shape (10,) with p = 3 gives (10, 4).
            shape.push_back(std::size_t(deg) + 1);
            nb::object out = np_empty(shape, "float64");
            const std::size_t n = nb::cast<std::size_t>(a.attr("size"));
            const double* src = data_of<const double>(a);
            double* dst = data_of<double>(out);
            nb::gil_scoped_release nogil;
            bspline_weights(src, n, deg, dst);
            return out;
        },
        "u"_a, "p"_a = 3, "Uniform B-spline weights of the p + 1 control points of one knot interval.");
}

}  // namespace orvane::unified::py
