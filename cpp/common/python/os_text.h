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

// A path argument (str, bytes or os.PathLike) as the file-system bytes the
// system calls take (os.fspath + os.fsencode), so that names that are not
// valid UTF-8 survive the round trip. A NUL would cut the path short at the
// system call: ValueError("embedded null byte"), as os raises.
inline std::string fs_bytes_of(nanobind::handle obj) {
    PyObject* fs = PyOS_FSPath(obj.ptr());
    if (fs == nullptr) throw nanobind::python_error();
    nanobind::object keep_fs = nanobind::steal(fs);
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(fs, &raw)) throw nanobind::python_error();
    nanobind::object keep_raw = nanobind::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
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
