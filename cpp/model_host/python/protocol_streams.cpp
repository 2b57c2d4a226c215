#include "protocol_streams.h"

#include "model_host/host/fd_protocol_io.h"
#include "py_stream_io.h"

namespace nb = nanobind;

namespace orvane::model_host::py {

namespace {

// The guard in place, if any: its protocol descriptor and the writer it put
// in _OUT (kept alive by the guard object itself).
int g_protocol_fd = -1;
PyObject* g_protocol_writer = nullptr;

// True when `stream` is the byte stream under the interpreter's original
// standard stream `name` ("__stdin__", "__stdout__") and sits on descriptor
// `fd`.
bool is_process_stream(nb::handle stream, const char* name, int fd) {
    nb::object std_stream = nb::getattr(nb::module_::import_("sys"), name, nb::none());
    if (std_stream.is_none()) return false;
    nb::object buffer = nb::getattr(std_stream, "buffer", nb::none());
    if (!buffer.is(stream)) return false;
    try {
        return nb::cast<int>(stream.attr("fileno")()) == fd;
    } catch (const nb::python_error&) {
        return false;  // no descriptor underneath
    }
}

void flush_quietly(nb::handle stream) {
    if (stream.is_none()) return;
    try {
        stream.attr("flush")();
    } catch (const nb::python_error&) {
    }
}

}  // namespace

ProtocolGuard::ProtocolGuard(nb::handle module) : module_(nb::borrow(module)) {
    if (g_protocol_fd >= 0) return;
    nb::object out = module.attr("_OUT");
    if (!is_process_stream(out, "__stdout__", 1)) return;
    // Bytes already handed to _OUT are protocol and go out first; text still
    // pending in sys.stdout was printed, and goes to standard error once the
    // switch is made.
    out.attr("flush")();
    guard_ = std::make_unique<StdoutGuard>();
    flush_quietly(nb::module_::import_("sys").attr("stdout"));
    writer_ = nb::module_::import_("io").attr("open")(guard_->protocol_fd(), "wb", nb::arg("closefd") = false);
    previous_ = out;
    module.attr("_OUT") = writer_;
    g_protocol_fd = guard_->protocol_fd();
    g_protocol_writer = writer_.ptr();
}

ProtocolGuard::~ProtocolGuard() {
    if (!guard_) return;
    // Closing flushes what Python code left in the writer; a parent that went
    // away must not turn the way out into a second error.
    try {
        writer_.attr("close")();
    } catch (const nb::python_error&) {
    }
    try {
        if (module_.attr("_OUT").is(writer_)) module_.attr("_OUT") = previous_;
    } catch (const nb::python_error&) {
    }
    g_protocol_fd = -1;
    g_protocol_writer = nullptr;
    guard_.reset();
}

void guard_stdout_for_life(nb::handle module) {
    // Never destroyed: descriptor 1 stays on standard error until the end.
    new ProtocolGuard(module);
}

ProtocolStreams open_protocol_streams(nb::handle module) {
    nb::object in = module.attr("_IN");
    nb::object out = module.attr("_OUT");
    // The one place that picks the path.  Raw descriptors only while both
    // module streams are still the process's own: _IN the byte stream of the
    // original standard input on descriptor 0, _OUT the writer the guard put
    // on the protocol descriptor.  The loop then reads descriptor 0 and
    // writes the duplicate directly, which assumes nothing was left unread in
    // _IN's buffer (nothing reads it before serving).  Any other objects a
    // caller put there (in-memory buffers, pipes wrapped in buffered streams)
    // are served through their read, write and flush, as they are now.
    if (g_protocol_writer && out.ptr() == g_protocol_writer && is_process_stream(in, "__stdin__", 0)) {
        out.attr("flush")();  // bytes written from Python so far come first
        return {std::make_unique<FdProtocolIo>(0, g_protocol_fd), true};
    }
    return {std::make_unique<PyStreamProtocolIo>(in, out), false};
}

}  // namespace orvane::model_host::py
