/*
 * Python wrappers around the bundle staging functions: paths are converted to text with the GIL
 * held, then the file work runs with it released. Every call goes through staged_list(), which is
 * set up from the module's _STAGED list when the module is bound. Dropping every staged file is
 * registered with atexit, so ordinary interpreter exit removes the copies still listed.
 */
#include <string>
#include <vector>

#include "bindings.h"
#include "model_host/bundle/staging.h"
#include "py_text.h"
#include "staged_list.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

nb::object stage_dir_py() {
    std::optional<std::string> dir;
    {
        nb::gil_scoped_release nogil;
        dir = stage_dir();
    }
    if (!dir) return nb::none();
    return fs_str(*dir);
}

nb::str stage_tflite_py(nb::handle bundle, nb::handle nm, nb::handle data) {
    const std::string bundle_path = path_of(bundle).string();
    const std::string name = path_of(nm).string();
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous block of bytes; objects that cannot give one raise
    // here.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string path;
    try {
        nb::gil_scoped_release nogil;
        path = stage_member(bundle_path, name,
                            std::string_view(static_cast<const char*>(view.buf),
                                             static_cast<size_t>(view.len)),
                            staged_list());
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return fs_str(path);
}

void release_staged_py(nb::handle paths) {
    std::vector<std::string> texts;
    // Copied first, so that any iterable will do.
    nb::object copy = nb::steal(PySequence_List(paths.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    // Each entry goes through str() first, so non-text items are staged-path-checked by their
    // string form.
    for (nb::handle p : copy) texts.push_back(path_of(nb::str(p)).string());
    nb::gil_scoped_release nogil;
    release_staged(texts, staged_list());
}

void drop_staged_py() {
    nb::gil_scoped_release nogil;
    drop_staged(staged_list());
}

}  // namespace

void bind_staging(nb::module_& m) {
    // _STAGED starts as an empty list each time the module is bound.
    m.attr("_STAGED") = nb::list();
    init_staged_list(m);

    m.def("_stage_dir", &stage_dir_py,
          "The staging directory from ONDREL2_STAGE_DIR (created), or None.");
    m.def("_stage_tflite", &stage_tflite_py, nb::arg("bundle"), nb::arg("nm"), nb::arg("data"),
          "Path of a file holding the member: in place in a directory bundle, else a staged copy.");
    m.def("_release_staged", &release_staged_py, nb::arg("paths"),
          "Delete the listed staged files among paths and unlist them.");
    m.def("_drop_staged", &drop_staged_py, "Delete every staged file still listed, last first.");
    // Staged files must not outlive the process, whichever way it ends normally.
    nb::module_::import_("atexit").attr("register")(m.attr("_drop_staged"));
}

}  // namespace orvane::model_host::py
