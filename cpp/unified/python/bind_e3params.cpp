/*
 * Builds the Python-side E3Params object from a nested mapping of fitted results. It fills the
 * native E3Params core and mirrors each value as a Python attribute on the same object. init reads
 * the hazard section and applies e3_bias with the delta of the chosen calibration. It drops
 * library rows that fail e3_end_filter, once in the core through e3_keep_rows and once in the
 * attributes through masked, so both views hold the same rows. AWIN windows reach the core only
 * when every entry is a pair of ints. e3params_of lets other bindings get the native object
 * without raising.
 */
#include <cstring>

#include "bindings.h"
#include "e3params_py.h"
#include "numpy_arrays.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// Copies any array-like into a vector of doubles through a contiguous float64 array; content numpy
// cannot convert gives an empty vector instead of an exception.
std::vector<double> doubles_of(nb::handle arr) {
    std::vector<double> v;
    nb::object a;
    try {
        a = np_contig(arr, "float64");
    } catch (nb::python_error&) {
        return v;  // non-numeric content stays a Python-side matter
    }
    const std::size_t n = nb::cast<std::size_t>(a.attr("size"));
    v.resize(n);
    // The copy is skipped for a size-0 array, so its data pointer is never read.
    if (n) std::memcpy(v.data(), data_of<const double>(a), n * sizeof(double));
    return v;
}

// Elementwise mask of a numpy array along its first axis, as a new array.
nb::object masked(nb::handle arr, const std::vector<std::uint8_t>& ok) {
    // The flags are copied bytewise into numpy's one-byte bool array, so each must be 0 or 1;
    // indexing with a bool array then keeps just the flagged rows.
    nb::object mask = np_empty({ok.size()}, "bool");
    if (!ok.empty()) std::memcpy(data_of<bool>(mask), ok.data(), ok.size());
    return py_getitem(arr, mask);
}

void init(E3ParamsPy* self, nb::handle r, nb::handle cal) {
    // The C++ object is constructed in place first, so nb::find can return the Python wrapper that
    // receives the attributes below.
    new (self) E3ParamsPy();
    nb::object obj = nb::find(self);
    E3Params& g = self->core;
    nb::module_ np = numpy();

    nb::object hz = py_getitem(r, "hazard");
    nb::object w = np.attr("array")(py_getitem(hz, "w"));
    obj.attr("w") = w;
    const double b = py_float(py_getitem(hz, "b"));
    // delta comes from hazard.cal[cal].delta, with cal defaulting to "eo".
    const double delta = py_float(py_getitem(py_getitem(py_getitem(hz, "cal"), cal), "delta"));
    g.b = e3_bias(b, delta);
    obj.attr("b") = g.b;
    nb::object mu_x = np.attr("array")(py_getitem(hz, "mu_x"));
    nb::object sd_x = np.attr("array")(py_getitem(hz, "sd_x"));
    obj.attr("mu_x") = mu_x;
    obj.attr("sd_x") = sd_x;

    // Copies rather than views, so the masks below never alias the caller's arrays.
    nb::object lib = np_copy(py_getitem(r, "lib_rel"), "float64");
    nb::object pre = np_copy(py_getitem(r, "lib_pre"), "float64");
    nb::object flut = np_copy(py_getitem(r, "lib_flut"), "bool");
    const auto ls = shape_of(lib);
    // Library profiles must be 2-D (rows x values); the message follows numpy's wording.
    if (ls.size() != 2) throw nb::index_error("too many indices for array: library profiles must be rows of values");
    const auto ok = e3_end_filter(data_of<const double>(lib), ls[0], ls[1]);
    const auto ps = shape_of(pre), fs = shape_of(flut);
    // A 0-d pre or flut array is counted as one row.
    e3_keep_rows(ok, data_of<const double>(lib), ls[1], data_of<const double>(pre), ps.empty() ? 1 : ps[0],
                 reinterpret_cast<const std::uint8_t*>(data_of<const bool>(flut)), fs.empty() ? 1 : fs[0], g);
    obj.attr("lib") = masked(lib, ok);
    obj.attr("pre") = masked(pre, ok);
    obj.attr("flut") = masked(flut, ok);

    g.q = py_float(py_getitem(r, "q_flut_val"));
    obj.attr("q") = g.q;
    // k is read from the core after e3_keep_rows has run.
    obj.attr("k") = g.k;
    nb::object u = np.attr("array")(py_getitem(r, "u"));
    obj.attr("u") = u;
    obj.attr("res") = py_getitem(r, "resid");
    nb::object ref = py_int(py_getitem(r, "REFRACT"));
    g.REF = py_int64(ref, "REFRACT");
    obj.attr("REF") = ref;

    nb::list aw;
    bool pairs = true;
    // pairs stays false once any entry fails: [(0,5),(3,9)] gives two core pairs, while
    // [(0,5),(1,2,3)] clears the core list. aw records every entry as a tuple in both cases.
    for (nb::handle x : py_getitem(py_getitem(r, "causal"), "AWIN")) {
        // Non-tuple entries such as lists are converted with tuple(x); a non-iterable entry
        // raises.
        nb::object t = nb::isinstance<nb::tuple>(x) ? nb::borrow(x) : nb::object(nb::tuple(x));
        aw.append(t);
        std::int64_t a = 0, bb = 0;
        if (pairs && nb::len(t) == 2 && nb::try_cast(t[0], a) && nb::try_cast(t[1], bb))
            g.aw.emplace_back(a, bb);
        else
            pairs = false;
    }
    obj.attr("aw") = aw;
    self->aw_pairs = pairs;
    if (!pairs) g.aw.clear();

    // The core vectors are filled last from the arrays already stored as attributes.
    g.w = doubles_of(w);
    g.mu_x = doubles_of(mu_x);
    g.sd_x = doubles_of(sd_x);
    g.u = doubles_of(u);
}

}  // namespace

// Returns null for any other type instead of raising a cast error.
const E3ParamsPy* e3params_of(nb::handle obj) {
    if (!nb::isinstance<E3ParamsPy>(obj)) return nullptr;
    return nb::cast<const E3ParamsPy*>(obj);
}

void bind_e3params(nb::module_& m) {
    // dynamic_attr is needed because init stores its attributes on the instance; cal also accepts
    // None.
    nb::class_<E3ParamsPy>(m, "E3Params", nb::dynamic_attr(), "Fitted parameters of the eye-blink model.")
        .def("__init__", &init, "r"_a, nb::arg("cal").none() = "eo");
}

}  // namespace orvane::unified::py
