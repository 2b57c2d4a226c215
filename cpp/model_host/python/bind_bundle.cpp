/*
 * Binds the bundle readers to Python. It maps their C++ error types to Python exceptions, sends
 * their log lines to sys.stderr, and exposes the IMX table of contents, member reading, member
 * listing and a log writer. Each wrapper converts its arguments to C++ values, runs the reader
 * with the interpreter lock released, and then builds the Python results. The translator and the
 * log sink are installed by bind_bundle itself, so they take effect once the module is bound.
 */
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "bindings.h"
#include "model_host/bundle/bundle.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/imx.h"
#include "model_host/bundle/log.h"
#include "py_text.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

// Stops at the first failed or zero-byte write and drops the rest of the line.
void write_fd2(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(2, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

// Log lines go to whatever sys.stderr is at the moment of each call (tests
// and embedding programs replace it), written and flushed before returning.
void stderr_sink(std::string_view line) {
    // When no interpreter is running, or sys.stderr is missing or None, lines go straight to
    // descriptor 2.
    if (!Py_IsInitialized()) return write_fd2(line);
    nb::gil_scoped_acquire gil;
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err == nullptr || err == Py_None) return write_fd2(line);
    nb::handle stream(err);
    // A strong reference keeps the stream alive across write and flush, even if sys.stderr is
    // rebound during them.
    nb::object keep = nb::borrow(stream);
    keep.attr("write")(str_of_utf8(line));
    keep.attr("flush")();
}

void set_error(PyObject* type, const char* msg) { PyErr_SetString(type, msg); }

// Exceptions not caught here leave the translator, so nanobind passes them on to its other
// translators.
void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const OsError& e) {
        try {
            nb::object exc = os_error_object(e.err(), e.path());
            // The error is raised with the type of the built object itself, so whatever OSError
            // subclass os_error_object produced is kept.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        } catch (nb::python_error& failed) {
            // If building the OSError object fails, that Python error is raised in its place.
            failed.restore();
        }
    } catch (const ImxTruncated& e) {
        set_error(nb::module_::import_("struct").attr("error").ptr(), e.what());
    } catch (const Utf8Error& e) {
        PyObject* exc = PyUnicodeDecodeError_Create(
            "utf-8", e.bytes().data(), static_cast<Py_ssize_t>(e.bytes().size()),
            static_cast<Py_ssize_t>(e.start()), static_cast<Py_ssize_t>(e.end()), e.reason().c_str());
        // On a failed creation, the error that the creation call set is the one that stays
        // pending.
        if (exc != nullptr) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
        }
    } catch (const BadValue& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const ZipReadError& e) {
        set_error(nb::module_::import_("zipfile").attr("BadZipFile").ptr(), e.what());
    }
}

nb::object imx_toc_py(nb::handle path) {
    const auto p = path_of(path);
    std::optional<ImxToc> toc;
    {
        // Only C++ values are used while the lock is released: the path has already been converted
        // and the result is converted afterwards.
        nb::gil_scoped_release nogil;
        toc = imx_toc(p);
    }
    // An empty result means the file is not an IMX file, and Python gets None.
    if (!toc) return nb::none();
    nb::list out;
    for (const auto& e : *toc)
        out.append(nb::make_tuple(str_of_utf8(e.name), e.offset, e.size));
    return out;
}

nb::tuple member_bytes_py(nb::handle bundle, nb::handle names, std::uint64_t limit) {
    const auto p = path_of(bundle);
    std::vector<nb::object> wanted_obj;
    std::vector<std::string> wanted;
    for (nb::handle h : nb::iter(names)) {
        // Non-str names are rejected before any file is opened.
        if (!PyUnicode_Check(h.ptr())) throw nb::type_error("member names must be str");
        // The objects and their UTF-8 forms are kept index-aligned, so a match can hand back the
        // caller's own object.
        wanted_obj.push_back(nb::borrow(h));
        wanted.push_back(utf8_of(h));
    }
    std::optional<Member> found;
    {
        nb::gil_scoped_release nogil;
        found = member_bytes(p, wanted, limit);
    }
    if (!found) return nb::make_tuple(nb::none(), nb::none());
    nb::object name;
    // When the same name appears more than once, the first matching object is returned.
    for (size_t i = 0; i < wanted.size(); ++i)
        if (wanted[i] == found->name) {
            name = wanted_obj[i];  // the caller's own object, not a copy
            break;
        }
    // The member's bytes are copied into a new Python bytes object.
    return nb::make_tuple(name, nb::bytes(found->data.data(), found->data.size()));
}

nb::list listing_py(nb::handle bundle) {
    const auto p = path_of(bundle);
    std::vector<std::string> names;
    {
        nb::gil_scoped_release nogil;
        names = listing(p);
    }
    nb::list out;
    for (const auto& n : names) out.append(fs_str(n));
    return out;
}

void elog_py(nb::args values) {
    std::vector<std::string> parts;
    parts.reserve(values.size());
    // Each value is converted with str(), and format_log_line joins the parts into one line.
    for (nb::handle v : values) parts.push_back(utf8_of(nb::str(v)));
    write_log_line(format_log_line(parts));
}

}  // namespace

void bind_bundle(nb::module_& m) {
    nb::register_exception_translator(translate);
    set_log_sink(stderr_sink);

    m.def("_elog", &elog_py,
          "Write one '[render-stream-model-host]' log line of the values to standard error.");
    m.def("_imx_toc", &imx_toc_py, nb::arg("path"),
          "The IMX table of contents as (name, offset, size) tuples, or None for another file.");
    // These limits are exported so Python callers can pass them; MODEL_MEMBER_LIMIT is also
    // _member_bytes' default.
    m.attr("MODEL_MEMBER_LIMIT") = MODEL_MEMBER_LIMIT;
    m.attr("JSON_MEMBER_LIMIT") = JSON_MEMBER_LIMIT;
    m.def("_member_bytes", &member_bytes_py, nb::arg("bundle"), nb::arg("names"),
          nb::arg("limit") = MODEL_MEMBER_LIMIT,
          "(name, bytes) of the first wanted base name the bundle holds, else (None, None). A member of more "
          "than `limit` bytes is not read: ValueError.");
    m.def("_listing", &listing_py, nb::arg("bundle"), "Base names of the bundle's members.");
}

}  // namespace orvane::model_host::py
