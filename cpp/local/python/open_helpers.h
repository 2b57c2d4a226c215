#pragma once
// Small helpers shared by the open and render bindings: module lookups made
// at call time (so that the module's names stay patchable), imports made when
// first needed, and raising an error without chaining.
#include <nanobind/nanobind.h>

#include <string_view>

namespace orvane::local::py {

namespace nb = nanobind;

// The module object of orvane._open, looked up in sys.modules.
nb::module_ open_module();

// A name of orvane._open, read now.
nb::object open_attr(const char* name);

// `from <module> import <name>`: ImportError when the module lacks the name.
nb::object import_from(const char* module, const char* name);

// Text as a Python str.
nb::str to_str(std::string_view text);

// a + b for two Python str objects.
nb::str concat(nb::handle a, nb::handle b);

// Raise `err` as `raise err from None` does: no cause, no context shown.
[[noreturn]] void raise_unchained(nb::handle err);

// Build the error with the module's `refuse` and raise it without chaining.
[[noreturn]] void raise_refused(const char* error_class, nb::handle message, nb::handle detail);

// Raise error_class(message), looked up in the module, outside any handler.
[[noreturn]] void raise_public(const char* error_class, std::string_view message);
[[noreturn]] void raise_public(const char* error_class, nb::handle message);

// The first argument of an exception (None when it has none) and its
// `detail` attribute (None when absent).
nb::object first_arg(nb::handle exc);
nb::object detail_of(nb::handle exc);

// True when the Python error `e` is an instance of `cls` (a class or tuple).
bool error_is(const nb::python_error& e, nb::handle cls);

}  // namespace orvane::local::py
