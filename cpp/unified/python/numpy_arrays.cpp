/*
 * Thin wrappers over numpy calls and Python's number protocol. Each turns a failed Python C-API
 * call into nb::python_error, so the pending Python exception reaches the caller unchanged.
 */
#include "numpy_arrays.h"

#include <nanobind/stl/vector.h>

namespace orvane::unified::py {

using namespace nb::literals;

// import_ finds the module in sys.modules after the first import, so repeated calls do not reload
// numpy.
nb::module_ numpy() { return nb::module_::import_("numpy"); }

nb::object np_copy(nb::handle obj, const char* dtype) {
    // numpy.array copies by default, even when obj already matches; np_contig below avoids that
    // copy.
    return numpy().attr("array")(obj, "dtype"_a = dtype, "order"_a = "C");
}

nb::object np_contig(nb::handle obj, const char* dtype) {
    return numpy().attr("asarray")(obj, "dtype"_a = dtype, "order"_a = "C");
}

std::vector<std::size_t> shape_of(nb::handle arr) { return nb::cast<std::vector<std::size_t>>(arr.attr("shape")); }

nb::object native_order(nb::handle arr) {
    nb::object dt = arr.attr("dtype");
    // isnative is false for arrays stored in the other byte order, and newbyteorder("=") asks for
    // this machine's order.
    if (nb::cast<bool>(dt.attr("isnative"))) return nb::borrow(arr);
    return arr.attr("astype")(dt.attr("newbyteorder")("="));
}

nb::object np_empty(const std::vector<std::size_t>& shape, const char* dtype) {
    return numpy().attr("empty")(nb::tuple(nb::cast(shape)), "dtype"_a = dtype);
}

nb::object py_int(nb::handle obj) {
    PyObject* r = PyNumber_Long(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::int64_t py_int64(nb::handle obj, const std::string& what) {
    nb::object v = py_int(obj);
    std::int64_t out;
    // With conversion off, the cast fails when the int lies outside int64; for example, with what
    // "n" and 2**63 the message is "n is 9223372036854775808: out of range".
    if (!nb::try_cast(v, out, false)) {
        PyObject* s = PyObject_Str(v.ptr());
        if (!s) throw nb::python_error();
        throw nb::value_error((what + " is " + nb::steal<nb::str>(s).c_str() + ": out of range").c_str());
    }
    return out;
}

double py_float(nb::handle obj) {
    PyObject* r = PyNumber_Float(obj.ptr());
    if (!r) throw nb::python_error();
    double v = PyFloat_AsDouble(r);
    // The temporary float is released once its value has been read.
    Py_DECREF(r);
    return v;
}

nb::object py_getitem(nb::handle obj, nb::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object py_getitem(nb::handle obj, const char* key) { return py_getitem(obj, nb::str(key)); }

}  // namespace orvane::unified::py
