#pragma once
// The local render module's functions find each other, its settings and the
// package errors through the module object when they run, as module-level
// Python names would: a value patched on `orvane._open` takes effect at once.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace orvane::local::py {

namespace nb = nanobind;

inline nb::object open_module() { return nb::module_::import_("orvane._open"); }

inline nb::object open_attr(const char* name) { return open_module().attr(name); }

// A module value that has a fixed default when the module does not bind it.
inline nb::object open_attr_or(const char* name, nb::handle fallback) {
    nb::object m = open_module();
    return nb::hasattr(m, name) ? m.attr(name) : nb::borrow(fallback);
}

// The public errors and `refuse` are bound on the module when it loads; the
// package's error module is their source either way.
inline nb::object public_name(const char* name) {
    nb::object m = open_module();
    if (nb::hasattr(m, name)) return m.attr(name);
    return nb::module_::import_("orvane._errors").attr(name);
}

// Raises `err` with chaining suppressed, as `raise err from None` would: the
// underlying error travels only as the refusal's detail.
[[noreturn]] inline void raise_unchained(nb::handle err) {
    PyException_SetCause(err.ptr(), nullptr);  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

// refuse(<class named cls>, message, detail), raised without chaining.
[[noreturn]] inline void raise_refused(const char* cls, nb::handle message, nb::handle detail) {
    nb::object err = public_name("refuse")(public_name(cls), message, detail);
    raise_unchained(err);
}

// True for an ordinary error (derived from Exception): the kind that the
// guarded steps catch; interrupts and exit requests always pass.
inline bool ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline std::string class_name(nb::handle obj) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

}  // namespace orvane::local::py
