// The protocol's byte streams as module values, and the stream functions
// that write and read them.  Binding them only looks the standard streams up;
// no descriptor is touched while the module loads, since library code imports
// this module in-process as well.
#include <nanobind/nanobind.h>

#include "bindings.h"
#include "protocol_streams.h"
#include "py_stream_io.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::model_host::py {

namespace {

nb::object host_module() { return nb::module_::import_("orvane._ondrel2._model_host"); }

// Windows would otherwise translate line ends inside frame records.
void untranslated_std_streams() {
    nb::object msvcrt = nb::steal(PyImport_ImportModule("msvcrt"));
    if (!msvcrt.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object sys = nb::module_::import_("sys");
    nb::object binary = nb::module_::import_("os").attr("O_BINARY");
    msvcrt.attr("setmode")(sys.attr("stdin").attr("fileno")(), binary);
    msvcrt.attr("setmode")(sys.attr("stdout").attr("fileno")(), binary);
}

// The program's launcher marks the package before it loads this module;
// library code that imports the module in-process never does, and its
// standard output is left alone.
bool launched_as_program() {
    nb::object pkg = nb::module_::import_("sys").attr("modules").attr("get")("orvane._ondrel2");
    return !pkg.is_none() && nb::getattr(pkg, "_HOST_PROGRAM", nb::none()).is(Py_True);
}

nb::object read_exact(nb::handle n) { return read_exact_from(host_module().attr("_IN"), n); }

void write_frame(nb::handle idx, nb::handle rgb) { write_frame_to(host_module().attr("_OUT"), idx, rgb); }

void emit(nb::handle frames) {
    nb::object m = host_module();
    nb::object write_one = m.attr("write_frame");
    for (nb::handle item : frames) {
        nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
        if (!pair.is_valid()) throw nb::python_error();
        const std::size_t got = nb::len(pair);
        if (got != 2) {
            if (got > 2) throw nb::value_error("too many values to unpack (expected 2)");
            throw nb::value_error(("not enough values to unpack (expected 2, got " + std::to_string(got) + ")").c_str());
        }
        write_one(pair[0], pair[1]);
    }
    const int any = PyObject_IsTrue(frames.ptr());
    if (any < 0) throw nb::python_error();
    if (any) m.attr("_OUT").attr("flush")();
}

}  // namespace

void bind_std_streams(nb::module_& m) {
    untranslated_std_streams();
    nb::object sys = nb::module_::import_("sys");
    // Library code imports this module in-process too (to read bundle
    // members); a process without standard streams (a daemon, a windowed
    // interpreter) must still be able to, so a missing stream binds None
    // and only serving the protocol needs one.
    auto byte_stream = [&](const char* name) -> nb::object {
        nb::object s = sys.attr(name);
        if (s.is_none() || !nb::hasattr(s, "buffer")) return nb::none();
        return s.attr("buffer");
    };
    m.attr("_IN") = byte_stream("stdin");
    m.attr("_OUT") = byte_stream("stdout");
    if (launched_as_program()) guard_stdout_for_life(m);
}

void bind_stream_functions(nb::module_& m) {
    m.def("read_exact", &read_exact, "n"_a,
          "n bytes from _IN in one read, or None when it gives nothing or fewer (end of input).");
    m.def("write_frame", &write_frame, "idx"_a, "rgb"_a,
          "Append one frame record to _OUT: idx as little-endian int32, then rgb itself; no flush.");
    m.def("emit", &emit, "frames"_a,
          "write_frame for each (idx, rgb) pair, then one flush of _OUT when there were any.");
}

}  // namespace orvane::model_host::py
