#include <string>

#include "bindings.h"
#include "unified/assets/seeds.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// The UTF-8 bytes of a text, through the text's own encode(): a non-text
// argument or an unpaired surrogate fails with Python's error.
std::string utf8_of(nb::handle s) {
    nb::object b = s.attr("encode")();
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &len) != 0) throw nb::python_error();
    return std::string(data, std::size_t(len));
}

// A tag or key as an f-string writes it (numbers in their decimal form).
std::string formatted(nb::handle v) {
    PyObject* s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw nb::python_error();
    return utf8_of(nb::steal(s));
}

}  // namespace

// None is an argument like any other: it formats as "None" in a seed's text and
// has no encode() of its own, so it must reach the code above, not be refused
// by the argument check.
void bind_seeds(nb::module_& m) {
    m.def("_md5", [](nb::handle s) { return md5_prefix32(utf8_of(s)); }, "s"_a.none(),
          "First 32 bits of the MD5 digest of the UTF-8 text, as an unsigned integer.");
    m.def("item_seed", [](nb::handle key) { return item_seed(utf8_of(key)); }, "key"_a.none(),
          "_md5(key) modulo 2**31.");
    m.def("seed_of", [](nb::handle tag, nb::handle key) { return seed_of(formatted(tag), formatted(key)); },
          "tag"_a.none(), "key"_a.none(), "_md5 of tag, ':' and key.");
}

}  // namespace orvane::unified::py
