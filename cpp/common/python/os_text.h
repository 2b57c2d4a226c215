#pragma once
// File names and operating-system errors as the interpreter's own os
// functions present them, for every module's bindings.
#include <nanobind/nanobind.h>

#include <cstring>
#include <string>
#include <string_view>

namespace orvane {

// File-system bytes -> str (os.fsdecode: undecodable bytes become surrogate
// escapes, as os.listdir gives them). Throws nb::python_error.
inline nanobind::str fs_str(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (s == nullptr) throw nanobind::python_error();
    return nanobind::steal<nanobind::str>(s);
}

// OSError(err, strerror(err), path): the constructor picks the subclass
// (FileNotFoundError, PermissionError, ...) from errno; no filename when
// `path` is empty. Throws nb::python_error when it cannot be built.
inline nanobind::object os_error_object(int err, const std::string& path) {
    nanobind::object fname = path.empty() ? nanobind::none() : nanobind::object(fs_str(path));
    PyObject* e = PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), fname.ptr());
    if (e == nullptr) throw nanobind::python_error();
    return nanobind::steal(e);
}

}  // namespace orvane
