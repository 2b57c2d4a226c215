// ColorCorrect, parse_color_correct, load_color_correct, color_descriptor.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "kernels_py.h"
#include "py_text.h"

namespace nb = nanobind;
using namespace nb::literals;
using nlohmann::json;

namespace orvane::model_host::py {
namespace {

// Imported at each use; the import returns the module already loaded in the interpreter instead of
// loading it again.
nb::module_ numpy() { return nb::module_::import_("numpy"); }

// Only kind "lut" reads `lut`; every other kind goes down the gain/bias branch and is passed to
// make_gain_bias under its own name, with `lut` ignored.
ColorCorrect build_core(const std::string& kind, nb::handle lut, nb::handle gain, nb::handle bias,
                        const std::string& source) {
    nb::module_ np = numpy();
    if (kind == "lut") {
        if (lut.is_none()) throw nb::value_error("a 'lut' correction needs a (3, 256) uint8 table");
        nb::object a = np.attr("asarray")(lut);
        // A uint8 array cannot hold an out-of-range value, so only other dtypes are checked: for
        // example an int64 table holding 256 or -1 is refused here before it reaches the
        // conversion.
        if (nb::cast<std::string>(a.attr("dtype").attr("name")) != "uint8") {
            // Never let a cast wrap 256 into 0 or -1 into 255.
            // Element-wise tests: the C++ comparison operators of a handle
            // would ask numpy for one truth value of the whole array.
            nb::object ge0 = a.attr("__ge__")(0), lt256 = a.attr("__lt__")(256);
            // PyObject_IsTrue gives -1 when numpy raised, and that pending Python error is
            // rethrown as it is.
            const int in_range = PyObject_IsTrue(np.attr("all")(ge0.attr("__and__")(lt256)).ptr());
            if (in_range < 0) throw nb::python_error();
            if (!in_range) throw nb::value_error("'lut' values must lie in 0..255");
        }
        // After this, `a` is a packed uint8 array, so the shape check can confirm exactly 3 x 256
        // = 768 contiguous bytes before make_lut receives the pointer.
        a = np.attr("ascontiguousarray")(a, "dtype"_a = "uint8");
        auto t = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig>>(a);
        if (t.ndim() != 2 || t.shape(0) != 3 || t.shape(1) != 256) {
            throw nb::value_error("a 'lut' correction needs a (3, 256) uint8 table");
        }
        return ColorCorrect::make_lut(t.data(), source);
    }
    // Both arrays are required for any kind other than "lut", even when one of them would be all
    // zeros.
    if (gain.is_none() || bias.is_none()) throw nb::value_error("a gain/bias correction needs 'gain' and 'bias'");
    // Each value becomes a packed float32 vector: a list [1, 1, 1] or a float64 array of three
    // works, but a (1, 3) array fails the ndim test.
    auto three = [&](nb::handle v) {
        nb::object a = np.attr("ascontiguousarray")(v, "dtype"_a = "float32");
        auto t = nb::cast<nb::ndarray<const float, nb::c_contig>>(a);
        if (t.ndim() != 1 || t.shape(0) != 3) throw nb::value_error("'gain' and 'bias' must hold three values each");
        return std::array<float, 3>{t.data()[0], t.data()[1], t.data()[2]};
    };
    const auto g = three(gain);
    const auto b = three(bias);
    return ColorCorrect::make_gain_bias(g.data(), b.data(), source, kind);
}

// Python value -> JSON value, for a mapping handed to the parser.
json to_json(nb::handle v, int depth = 0) {
    // Bounds recursion: a value reached through more than 64 nested containers, such as a
    // self-containing dict, is refused instead of exhausting the stack.
    if (depth > 64) throw nb::value_error("mapping nested too deeply");
    if (v.is_none()) return nullptr;
    // Tested before PyLong_Check because bool is a subclass of int; otherwise True would be
    // written as 1.
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        // Integers that fit in a signed 64-bit value stay signed; 2**63 up to 2**64 - 1 become
        // unsigned, and anything larger, or below -2**63 where the unsigned conversion raises,
        // falls through to a double and loses precision, e.g. 2**64 becomes 1.8446744073709552e19.
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(x);
        const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
        if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
        PyErr_Clear();
        return PyLong_AsDouble(v.ptr());
    }
    if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
    if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
    // Any object with keys() counts as a mapping and is read through keys() and __getitem__, so
    // non-dict mappings work too.
    if (PyDict_Check(v.ptr()) || nb::hasattr(v, "keys")) {
        json o = json::object();
        for (nb::handle k : v.attr("keys")()) {
            // JSON object keys are strings, so a mapping such as {1: 2} is refused.
            if (!PyUnicode_Check(k.ptr())) throw nb::type_error("mapping keys must be text");
            o[nb::cast<std::string>(k)] = to_json(v.attr("__getitem__")(k), depth + 1);
        }
        return o;
    }
    // Numpy arrays and scalars are turned into plain lists and Python numbers first; this test
    // comes after the mapping test and before the list/tuple test.
    if (nb::hasattr(v, "tolist")) return to_json(v.attr("tolist")(), depth + 1);  // numpy arrays and scalars
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        json a = json::array();
        for (nb::handle e : v) a.push_back(to_json(e, depth + 1));
        return a;
    }
    throw nb::type_error("value is not JSON-serialisable");
}

// Accepts None, bytes or bytearray, str, or a mapping, and returns the pair (ColorCorrect or None,
// message) from the C++ parser.
nb::tuple parse(nb::handle raw, const std::string& source) {
    ColorParse r;
    if (raw.is_none()) {
        r = parse_color_correct(std::nullopt, source);
    } else if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
        // A bytearray is copied into a bytes object here, so the view handed to the parser rests
        // on the bytes object `b`, which lives until the call returns.
        nb::bytes b(nb::steal(PyBytes_FromObject(raw.ptr())));
        r = parse_color_correct(std::string_view(b.c_str(), b.size()), source);
    } else if (PyUnicode_Check(raw.ptr())) {
        const std::string text = nb::cast<std::string>(raw);
        r = parse_color_correct(std::string_view(text), source);
    } else if (PyDict_Check(raw.ptr()) ||
               PyObject_IsInstance(raw.ptr(),
                                   nb::module_::import_("collections.abc").attr("Mapping").ptr()) == 1) {
        // Mappings skip text parsing: they are converted to a JSON value and handed to the value
        // parser directly.
        r = parse_color_correct_value(to_json(raw), source);
    } else {
        // Any other type is a TypeError that names the given type.
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %s",
                     Py_TYPE(raw.ptr())->tp_name);
        throw nb::python_error();
    }
    // A failed or empty parse yields None alongside the parser's message.
    if (!r.cc) return nb::make_tuple(nb::none(), r.message);
    return nb::make_tuple(color_to_python(*r.cc), r.message);
}

}  // namespace

// The pointer is borrowed from the Python object, so it stays valid only while `cc` is alive.
const ColorCorrect* color_core(nb::handle cc) {
    if (cc.is_none()) return nullptr;
    PyColorCorrect* p = nullptr;
    // try_cast fails for any object that is not a ColorCorrect, and both failure cases give the
    // same TypeError.
    if (!nb::try_cast(cc, p) || p == nullptr) throw nb::type_error("a ColorCorrect or None is required");
    return &p->core;
}

nb::object color_to_python(const ColorCorrect& cc) {
    nb::module_ np = numpy();
    // All three arrays start as None; only the pair matching the correction's kind is filled
    // below.
    auto* obj = new PyColorCorrect{cc.kind, nb::none(), nb::none(), nb::none(), cc.source, cc};
    if (cc.is_lut()) {
        nb::object a = np.attr("empty")(nb::make_tuple(3, 256), "dtype"_a = "uint8");
        auto t = nb::cast<nb::ndarray<std::uint8_t, nb::c_contig>>(a);
        // 768 bytes is the whole 3 x 256 table.
        std::memcpy(t.data(), cc.lut.data(), 768);
        obj->lut = a;
    } else {
        obj->gain = np.attr("array")(nb::make_tuple(cc.gain[0], cc.gain[1], cc.gain[2]), "dtype"_a = "float32");
        obj->bias = np.attr("array")(nb::make_tuple(cc.bias[0], cc.bias[1], cc.bias[2]), "dtype"_a = "float32");
    }
    // take_ownership hands the heap object to Python, which deletes it when the wrapper is
    // collected.
    return nb::cast(obj, nb::rv_policy::take_ownership);
}

void bind_color(nb::module_& m) {
    m.attr("COLOR_MEMBER") = COLOR_MEMBER;
    m.attr("COLOR_ENV") = COLOR_ENV;
    m.attr("COLOR_LOG_PREFIX") = COLOR_LOG_PREFIX;

    nb::class_<PyColorCorrect>(m, "ColorCorrect")
        .def("__init__",
             [](PyColorCorrect* self, std::string kind, nb::object lut, nb::object gain, nb::object bias,
                std::string source) {
                 // Built before the placement new, so a bad argument throws while `self` is still
                 // unconstructed; the stored lut/gain/bias are the caller's own objects, not the
                 // converted arrays.
                 ColorCorrect core = build_core(kind, lut, gain, bias, source);
                 new (self) PyColorCorrect{std::move(kind), lut, gain, bias, std::move(source), std::move(core)};
             },
             "kind"_a, nb::kw_only(), "lut"_a.none() = nb::none(), "gain"_a.none() = nb::none(), "bias"_a.none() = nb::none(),
             "source"_a = "")
        .def_prop_ro("kind", [](const PyColorCorrect& c) { return c.kind; })
        .def_prop_ro("lut", [](const PyColorCorrect& c) { return c.lut; })
        .def_prop_ro("gain", [](const PyColorCorrect& c) { return c.gain; })
        .def_prop_ro("bias", [](const PyColorCorrect& c) { return c.bias; })
        .def_prop_ro("source", [](const PyColorCorrect& c) { return c.source; })
        .def("apply",
             [](const PyColorCorrect& c, nb::handle rgb) {
                 nb::module_ np = numpy();
                 nb::object a = np.attr("asarray")(rgb);
                 // The check comes before ascontiguousarray, which only repacks the data and never
                 // changes the dtype; a 720 x 416 x 3 image gives n = 299520 pixels below.
                 const bool ok = nb::cast<std::string>(a.attr("dtype").attr("name")) == "uint8" &&
                                 nb::cast<int>(a.attr("ndim")) == 3 &&
                                 nb::cast<std::size_t>(a.attr("shape")[2]) == 3;
                 if (!ok) throw nb::value_error("an H x W x 3 uint8 image is required");
                 a = np.attr("ascontiguousarray")(a);
                 nb::object out = np.attr("empty_like")(a);
                 auto in = nb::cast<nb::ndarray<const std::uint8_t, nb::c_contig>>(a);
                 auto dst = nb::cast<nb::ndarray<std::uint8_t, nb::c_contig>>(out);
                 const std::size_t n = in.size() / 3;
                 {
                     // The GIL can be released because `a` and `out`, held in this frame, keep
                     // both buffers alive during the conversion.
                     nb::gil_scoped_release nogil;
                     c.core.apply(in.data(), dst.data(), n);
                 }
                 return out;
             },
             "rgb"_a)
        .def("describe", [](const PyColorCorrect& c) { return c.core.describe(); })
        .def("__repr__", [](const PyColorCorrect& c) {
            // repr of a str yields quoted, escaped text, e.g. ColorCorrect(kind='lut', source='').
            return "ColorCorrect(kind=" + nb::cast<std::string>(nb::repr(nb::str(c.kind.c_str()))) +
                   ", source=" + nb::cast<std::string>(nb::repr(nb::str(c.source.c_str()))) + ")";
        });

    m.def("_color_enabled", [] { return color_enabled(); });
    m.def("parse_color_correct", &parse, "raw"_a.none(), "source"_a = "");
    // Returns None for None, otherwise a dict with the kind and the core's SHA-256 hex digest; any
    // other type is a TypeError from color_core.
    m.def("color_descriptor", [](nb::handle cc) -> nb::object {
        const ColorCorrect* core = color_core(cc);
        if (core == nullptr) return nb::none();
        nb::dict d;
        d["kind"] = core->kind;
        d["sha256"] = core->sha256_hex();
        return d;
    }, "cc"_a.none());
    m.def("load_color_correct", [](nb::handle bundle) {
        const std::string path = path_of(bundle).string();
        // The GIL stays held: reading may log, and the log sink is Python's.
        ColorLoad r = load_color_correct(path);
        // A load that finds no correction returns None together with its report.
        nb::object cc = r.cc ? color_to_python(*r.cc) : nb::none();
        // The report may quote the path, whose bytes need not be UTF-8.
        return nb::make_tuple(cc, fs_str(r.report));
    }, "bundle"_a);
}

}  // namespace orvane::model_host::py
