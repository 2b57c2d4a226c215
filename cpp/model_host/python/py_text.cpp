/*
 * Converts Python str objects to and from the core's UTF-8 byte strings, and path arguments to
 * std::filesystem::path; checked turns a null C API result into the pending Python exception and
 * otherwise takes ownership of the new reference.
 */
#include "py_text.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

nb::object checked(PyObject* o) {
    if (o == nullptr) throw nb::python_error();
    return nb::steal(o);
}

}  // namespace

std::string utf8_of(nb::handle text) {
    // Surrogate escapes are undecodable file-name bytes: give them back as
    // those bytes, so paths survive the round trip.
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (raw == nullptr) {
        PyErr_Clear();
        raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    }
    nb::object b = checked(raw);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str str_of_utf8(std::string_view bytes) {
    const auto n = static_cast<Py_ssize_t>(bytes.size());
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), n, "surrogatepass");
    if (s == nullptr) {
        PyErr_Clear();
        s = PyUnicode_DecodeUTF8(bytes.data(), n, "surrogateescape");
    }
    return nb::borrow<nb::str>(checked(s));
}

std::filesystem::path path_of(nb::handle obj) { return std::filesystem::path(fs_bytes_of(obj)); }

}  // namespace orvane::model_host::py
