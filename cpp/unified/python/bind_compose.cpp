/*
 * Computes a block's driving keypoints. It checks the source parameters' sizes, gathers the pack's
 * DRIVEN and EYE_DIMS column indices, and computes the raw driving keypoints in C++ with the GIL
 * released. It then repeats the source keypoints `x_s` once per frame and passes both to the
 * pack's `stitch` method, returning its result as float32. The module also exports the left and
 * right row ranges ROWS_L and ROWS_R.
 */
#include "bindings.h"
#include "np_buffers.h"
#include "unified/constants.h"
#include "unified/compose/keypoints.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

CArray<double> src_array(nb::handle src, const char* key, std::size_t want) {
    // A `want` of 0 skips the size check; `t` uses this and is checked separately.
    CArray<double> a = c_array<double>(src[key]);
    if (want && a.size() != want)
        throw nb::value_error(("source parameter \"" + std::string(key) + "\" holds " + std::to_string(a.size()) +
                               " values, expected " + std::to_string(want))
                                  .c_str());
    return a;
}

nb::object compose(nb::handle pk, nb::handle src, nb::handle m) {
    CArray<double> rows = c_array<double>(m);
    if (rows.shape.size() != 2)
        throw nb::index_error(("motion rows must be two-dimensional, got " + std::to_string(rows.shape.size()) +
                               " dimensions")
                                  .c_str());
    const std::size_t T = rows.dim(0), cols = rows.dim(1);
    CArray<double> kp_c = src_array(src, "kp_c", KP_VALUES);
    CArray<double> R = src_array(src, "R", 9);
    CArray<double> exp = src_array(src, "exp", KP_VALUES);
    CArray<double> t = src_array(src, "t", 0);
    // Only entries 0 and 1 of `t` are used, so a longer `t` is accepted.
    if (t.size() < 2) throw nb::index_error("source parameter \"t\" needs entries 0 and 1");
    const double scale = py_float(src["scale"]);
    CArray<float> x_s = c_array<float>(src["x_s"]);

    std::vector<std::int64_t> dims;
    // DRIVEN's indices come first, then EYE_DIMS's, in one flat list.
    for (const char* name : {"DRIVEN", "EYE_DIMS"}) {
        CArray<std::int64_t> d = index_array(pk.attr(name));
        dims.insert(dims.end(), d.data, d.data + d.size());
    }
    SourceParams sp{kp_c.data, R.data, exp.data, t.data[0], t.data[1], scale};

    OutArray<double> xd = empty_array<double>({T, KP, 3});
    // The tiled shape is (T,) followed by `x_s`'s own shape.
    std::vector<std::size_t> xs_shape{T};
    xs_shape.insert(xs_shape.end(), x_s.shape.begin(), x_s.shape.end());
    OutArray<float> xs = empty_array<float>(xs_shape);
    {
        nb::gil_scoped_release unlocked;
        raw_driving(sp, rows.data, T, cols, dims, xd.data);
        // Each frame's slot gets an identical copy of `x_s`.
        for (std::size_t i = 0; i < T; ++i) std::copy(x_s.data, x_s.data + x_s.size(), xs.data + i * x_s.size());
    }
    // Runs after the unlocked block ends, with the GIL held again, since `stitch` is Python code.
    nb::object out = pk.attr("stitch")(xs.obj, xd.obj);
    return numpy().attr("asarray")(out, nb::arg("dtype") = "float32");
}

}  // namespace

void bind_compose(nb::module_& m) {
    m.def("compose", &compose, "pk"_a, "src"_a, "m"_a,
          "Driving keypoints (T x 21 x 3, float32) of a block's motion rows: each frame's head rotation, the "
          "motion's deformation columns over the identity's offsets, through the pack's stitching network.");
    m.attr("ROWS_L") = nb::make_tuple(ROWS_L[0], ROWS_L[1]);
    m.attr("ROWS_R") = nb::make_tuple(ROWS_R[0], ROWS_R[1]);
}

}  // namespace orvane::unified::py
