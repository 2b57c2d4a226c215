/*
 * Exposes XCal, a calibration built from a measured level table m and one eye key per eye-bank
 * image P. lev and par map arrays elementwise between keys and levels and keep the input shape.
 * keys calibrates a T-row table of raw (left, right) keys into a T x 2 result. The fitted P, E, a,
 * b and s are read-only.
 */
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "eye_arrays.h"
#include "unified/eyes/xcal.h"

namespace orvane::unified::py {

namespace {

// lev / par keep the shape of their argument.
template <class F>
nb::object elementwise(nb::handle x, F&& fn) {
    // Converted to C-contiguous float64. The shape is the original one, so a 0-d input gives a 0-d
    // result holding one value.
    auto a = as_array<double>(x);
    const std::size_t n = a.size();
    std::vector<double> out(n);
    {
        // Only plain buffers are touched inside, so fn must not call into Python.
        nb::gil_scoped_release unlocked;
        fn(a.data, n, out.data());
    }
    return to_numpy(std::move(out), a.shape);
}

}  // namespace

void bind_xcal(nanobind::module_& m) {
    nb::class_<XCal>(m, "XCal", nb::dynamic_attr(),
                     "Measured cross-eye relation: calibrates a pair of eye keys onto it at the pair's mean level.")
        .def(
            "__init__",
            [](XCal* self, nb::handle mv, nb::handle P) {
                auto Pa = as_array<double>(P);
                // P is checked before m is converted, so a scalar P fails with numpy's own
                // wording.
                if (Pa.ndim() == 0) throw nb::type_error("len() of unsized object");
                auto ma = as_array<double>(mv);
                // Only P's length along its first axis is passed; m keeps its full shape.
                XCal built(ma.data, ma.shape, Pa.data, Pa.shape[0]);
                // Keys of more than one axis can never be interpolated over; refuse
                // them here rather than calibrate with the first E of their values.
                if (Pa.ndim() != 1)
                    throw nb::value_error("XCal: P must hold one eye key per eye-bank image (one axis)");
                new (self) XCal(std::move(built));
            },
            nb::arg("m"), nb::arg("P"))
        .def(
            "lev",
            [](const XCal& xc, nb::handle p) {
                // Input and output are both read with stride 1, matching the contiguous flat
                // buffers from elementwise.
                return elementwise(p, [&](const double* x, std::size_t n, double* o) { xc.lev(x, n, 1, o, 1); });
            },
            nb::arg("p"), "Level (in eye-bank images) of each eye key.")
        .def(
            "par",
            [](const XCal& xc, nb::handle lv) {
                return elementwise(lv, [&](const double* x, std::size_t n, double* o) { xc.par(x, n, 1, o, 1); });
            },
            nb::arg("lv"), "Eye key of each level.")
        .def(
            "keys",
            [](const XCal& xc, nb::handle kfl) {
                auto a = as_array<double>(kfl);
                if (a.ndim() != 2)
                    throw nb::index_error("XCal.keys: kfl must be a table of (left, right) eye keys");
                // A (T, 1) table fails with "index 1 is out of bounds for axis 1 with size 1".
                if (a.shape[1] < 2) {
                    const std::string msg =
                        "index 1 is out of bounds for axis 1 with size " + std::to_string(a.shape[1]);
                    throw nb::index_error(msg.c_str());
                }
                const std::size_t T = a.shape[0];
                std::vector<double> out(T * 2);
                {
                    nb::gil_scoped_release unlocked;
                    // The full column count is passed, so tables wider than two columns go through
                    // whole.
                    xc.keys(a.data, T, a.shape[1], out.data());
                }
                return to_numpy(std::move(out), {T, std::size_t{2}});
            },
            nb::arg("kfl"), "Calibrated eye keys (T x 2, float64) of the raw (left, right) keys.")
        .def_prop_ro("P", [](const XCal& xc) { return to_numpy(xc.P(), {xc.P().size()}); })
        .def_prop_ro("E", [](const XCal& xc) { return xc.E(); })
        .def_prop_ro("a", [](const XCal& xc) { return to_numpy(xc.a(), {xc.a().size()}); })
        .def_prop_ro("b", [](const XCal& xc) { return to_numpy(xc.b(), {xc.b().size()}); })
        .def_prop_ro("s", [](const XCal& xc) { return to_numpy(xc.s(), {xc.s().size()}); });
}

}  // namespace orvane::unified::py
