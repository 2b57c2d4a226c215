/*
 * Wraps the Python C-API calls the bindings need so that each failure comes out as
 * nb::python_error carrying the pending Python exception. Module lookups call import_ on every
 * use, and the raise helpers build an error object from orvane._open, strip its cause and context,
 * and set it as the current exception before throwing.
 */
#include "open_helpers.h"

namespace orvane::local::py {

nb::module_ open_module() { return nb::module_::import_("orvane._open"); }

nb::object open_attr(const char* name) { return open_module().attr(name); }

nb::object import_from(const char* module, const char* name) {
    nb::module_ mod = nb::module_::import_(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute becomes ImportError; any other error raised while reading the
    // attribute propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw nb::python_error();
}

nb::str to_str(std::string_view text) { return nb::str(text.data(), text.size()); }

nb::str concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

void raise_unchained(nb::handle err) {
    PyException_SetCause(err.ptr(), nullptr);  // also marks the context as suppressed
    if (PyObject_SetAttrString(err.ptr(), "__suppress_context__", Py_True) != 0)
        throw nb::python_error();
    // Passing the error's own type together with the instance makes that instance the pending
    // exception as it is, and the throw below carries it out to nanobind.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

void raise_refused(const char* error_class, nb::handle message, nb::handle detail) {
    nb::module_ m = open_module();
    nb::object err = m.attr("refuse")(m.attr(error_class), message, detail);
    raise_unchained(err);
}

void raise_public(const char* error_class, nb::handle message) {
    nb::object err = open_attr(error_class)(message);
    raise_unchained(err);
}

void raise_public(const char* error_class, std::string_view message) {
    raise_public(error_class, to_str(message));
}

nb::object first_arg(nb::handle exc) {
    nb::object args = nb::getattr(exc, "args", nb::tuple());
    // Anything that is not a non-empty tuple yields None, including an exception with no `args`.
    if (nb::isinstance<nb::tuple>(args) && nb::len(args) > 0) return args[0];
    return nb::none();
}

nb::object detail_of(nb::handle exc) { return nb::getattr(exc, "detail", nb::none()); }

bool error_is(const nb::python_error& e, nb::handle cls) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), cls.ptr()) != 0;
}

}  // namespace orvane::local::py
