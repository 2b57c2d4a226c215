// The model host program: main (command line), _run (start-up) and _serve
// (the request loop).  Everything the start-up calls is looked up on the
// module object at each use, so it stays patchable from Python.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <memory>
#include <tuple>
#include <system_error>
#include <vector>

#include "bindings.h"
#include "model_host/host/command_line.h"
#include "model_host/host/host_memory.h"
#include "model_host/bundle/log.h"
#include "model_host/host/protocol.h"
#include "model_host/host/renderer_port.h"
#include "model_host/host/serve.h"
#include "model_host/bundle/staged_signals.h"
#include "protocol_streams.h"
#include "renderer_py.h"

namespace nb = nanobind;

namespace orvane::model_host::py {

namespace {

constexpr const char* kModule = "orvane._ondrel2._model_host";

nb::object host_module() { return nb::module_::import_(kModule); }

// One log line through the module's log writer (with the interpreter lock
// held by the caller).  Before the writer is bound the line goes straight to
// descriptor 2 in the same shape.
void elog_locked(const std::string& text) {
    nb::object m = host_module();
    if (nb::hasattr(m, "_elog")) {
        m.attr("_elog")(text);
        return;
    }
    elog(text);
}

void elog_unlocked(const std::string& text) {
    nb::gil_scoped_acquire gil;
    elog_locked(text);
}

[[noreturn]] void raise_os_error(const std::system_error& e) {
    nb::object err = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what()));
    if (!err.is_valid()) throw nb::python_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

// Buffers of one batch's images, released together with the lock held.
struct HeldBuffers {
    std::vector<Py_buffer> views;
    ~HeldBuffers() {
        if (views.empty() || !Py_IsInitialized()) return;
        nb::gil_scoped_acquire gil;
        for (auto& v : views) PyBuffer_Release(&v);
    }
};

// Any renderer object with the Python surface (feed, ready_chunks,
// flush_chunks, reset, rtf, _c_n, _c_wall).  Frames come as (index, buffer)
// pairs; their pixels are written from the buffers themselves.
class PyRenderer final : public StreamRenderer {
public:
    explicit PyRenderer(nb::object r) : r_(std::move(r)) {}
    ~PyRenderer() override {
        nb::gil_scoped_acquire gil;
        r_.reset();
    }

    void feed(const float* pcm, std::size_t n) override {
        nb::gil_scoped_acquire gil;
        static const float kEmpty = 0.0f;
        std::size_t shape[1] = {n};
        nb::ndarray<nb::numpy, const float, nb::ndim<1>> view(pcm ? pcm : &kEmpty, 1, shape, nb::handle());
        r_.attr("feed")(view.cast());
    }
    FrameBatch ready_chunks() override { return take("ready_chunks"); }
    FrameBatch flush_chunks() override { return take("flush_chunks"); }
    void reset() override {
        nb::gil_scoped_acquire gil;
        r_.attr("reset")();
    }
    std::optional<double> rtf() override {
        nb::gil_scoped_acquire gil;
        nb::object v = r_.attr("rtf")();
        if (v.is_none()) return std::nullopt;
        return nb::cast<double>(v);
    }
    long long chunks_rendered() override {
        nb::gil_scoped_acquire gil;
        return nb::cast<long long>(r_.attr("_c_n"));
    }
    double chunk_seconds() override {
        nb::gil_scoped_acquire gil;
        return nb::cast<double>(r_.attr("_c_wall"));
    }

private:
    FrameBatch take(const char* method) {
        nb::gil_scoped_acquire gil;
        nb::object frames = r_.attr(method)();
        auto held = std::make_shared<HeldBuffers>();
        std::vector<std::int32_t> idx;
        for (nb::handle item : frames) {
            nb::object index = item[0];
            nb::object image = item[1];
            Py_buffer v;
            if (PyObject_GetBuffer(image.ptr(), &v, PyBUF_SIMPLE) != 0) throw nb::python_error();
            held->views.push_back(v);
            if (static_cast<std::size_t>(v.len) != kFrameBytes) {
                throw std::runtime_error("frame image of " + std::to_string(v.len) + " bytes, expected " +
                                         std::to_string(kFrameBytes));
            }
            idx.push_back(nb::cast<std::int32_t>(index));
        }
        FrameBatch out;
        out.reserve(idx.size());
        for (std::size_t k = 0; k < idx.size(); ++k) {
            const Py_buffer& v = held->views[k];
            out.push_back({idx[k], static_cast<const std::uint8_t*>(v.buf), held, v.obj});
        }
        return out;
    }
    nb::object r_;
};

std::optional<ColorDescriptor> descriptor_of(nb::handle renderer) {
    if (!nb::hasattr(renderer, "cc")) return std::nullopt;
    nb::object d = host_module().attr("color_descriptor")(renderer.attr("cc"));
    if (d.is_none()) return std::nullopt;
    return ColorDescriptor{nb::cast<std::string>(nb::str(d["kind"])),
                           nb::cast<std::string>(nb::str(d["sha256"]))};
}

int serve_py(nb::object renderer, nb::object chain, nb::object nm) {
    nb::object m = host_module();
    ProtocolGuard guard(m);
    ServeOptions opt;
    opt.model_name = nb::cast<std::string>(nb::str(nm));
    opt.color = descriptor_of(renderer);
    opt.log = elog_unlocked;
    ProtocolStreams streams = open_protocol_streams(m);
    // The module's own renderer is driven in C++ without the interpreter
    // lock while the protocol runs on raw descriptors.  Anything else (a
    // subclass, another object with the same surface, or any renderer when
    // the streams are Python objects) goes through its Python methods, so
    // frames reach the streams as the very buffers the renderer handed out.
    RendererBinding* native = nullptr;
    std::unique_ptr<StreamRenderer> port;
    if (streams.descriptors && renderer.type().is(m.attr("Renderer")) &&
        nb::try_cast<RendererBinding*>(renderer, native) && native && native->core) {
        bool idle = false;
        if (!native->busy.compare_exchange_strong(idle, true)) {
            throw std::runtime_error("renderer is in use by another thread");
        }
        port = std::make_unique<RendererPort>(*native->core);
    } else {
        native = nullptr;
        port = std::make_unique<PyRenderer>(renderer);
    }
    struct Release {
        RendererBinding* b;
        ~Release() {
            if (b) b->busy = false;
        }
    } release{native};
    try {
        nb::gil_scoped_release unlocked;
        return serve(*port, *streams.io, opt);
    } catch (const std::system_error& e) {
        raise_os_error(e);
    }
}

// One log line made from Python values: a bundle path may hold bytes that are
// not UTF-8 (the interpreter keeps them as surrogate escapes), so the line is
// formatted as Python text and the log writer decides how to show them.
void elog_parts(std::initializer_list<nb::handle> parts) {
    nb::str line("");
    for (nb::handle p : parts) line = nb::str(line + nb::str(p));
    nb::object m = host_module();
    if (nb::hasattr(m, "_elog")) {
        m.attr("_elog")(line);
        return;
    }
    nb::bytes raw = nb::borrow<nb::bytes>(line.attr("encode")("utf-8", "backslashreplace"));
    elog(std::string_view(raw.c_str(), raw.size()));
}

long long threads_count(nb::handle v) {
    nb::object i = nb::steal(PyNumber_Index(v.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    const long long n = PyLong_AsLongLong(i.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// What a start-up failure says about the bundle, for the one line that names
// it: the damage the bundle readers report by their error types, then the
// error itself.  Kept as Python text: a message may carry a path that is not
// UTF-8.
nb::str startup_failure(nb::python_error& e) {
    struct Kind {
        const char* module;
        const char* name;
        const char* says;
    };
    static const Kind kinds[] = {
        {"zipfile", "BadZipFile", "the zip archive is damaged"},
        {"struct", "error", "the IMX table is cut short"},
        {"builtins", "UnicodeDecodeError", "an IMX entry name is not UTF-8"},
        {"builtins", "OSError", "a file could not be read or written"},
    };
    nb::str text = nb::str(nb::str(e.type().attr("__name__")) + nb::str(": ") + nb::str(nb::handle(e.value())));
    for (const Kind& k : kinds) {
        if (e.matches(nb::module_::import_(k.module).attr(k.name)))
            return nb::str(nb::str(k.says) + nb::str(" (") + text + nb::str(")"));
    }
    return text;
}

// Start-up after the warming-up line: load the bundle, build the chain and
// the renderer.  Returns the renderer, chain and model name.
std::tuple<nb::object, nb::object, nb::object> start_up(nb::object m, nb::str bundle, nb::object engine,
                                                          long long threads) {
    nb::object loaded = m.attr("load_bundle")(bundle, engine);
    nb::object paths = loaded[0], nm = loaded[1], canon = loaded[2];

    nb::object color = m.attr("load_color_correct")(bundle);
    nb::object cc = color[0];
    elog_parts({color[1]});

    const std::size_t n_files = nb::len(paths);
    if (n_files > 1) {
        long long capped = threads_count(m.attr("default_threads")(n_files, threads));
        if (capped != threads) {
            elog_locked("2-interpreter split: threads " + std::to_string(threads) + " -> " +
                        std::to_string(capped) + " (<= cores/2)");
            threads = capped;
        }
    }
    nb::object chain = m.attr("LitertChain")(paths, canon, threads);
    nb::object renderer = m.attr("Renderer")(chain, cc);
    return {renderer, chain, nm};
}

int run_py(nb::str bundle, nb::object engine, nb::object threads_obj) {
    nb::object m = host_module();
    // Before anything loads a native library that might print.
    ProtocolGuard guard(m);
    // Model files staged from here on go away however the host is ended.
    remove_staged_on_signals();
    long long threads = threads_count(threads_obj);
    elog_parts({nb::str("warming up identity="), bundle, nb::str(" threads="), nb::int_(threads),
                nb::str(" ...")});
    nb::object renderer, chain, nm;
    try {
        std::tie(renderer, chain, nm) = start_up(m, bundle, engine, threads);
    } catch (nb::python_error& e) {
        // The error still ends the host as it is (type, traceback, status);
        // the log gets one line that says which bundle could not be served.
        // A refusal (SystemExit) has said so in its FATAL line already.
        if (e.matches(PyExc_Exception)) {
            try {
                elog_parts({nb::str("cannot serve "), bundle, nb::str(": "), startup_failure(e)});
            } catch (nb::python_error&) {
                // The line is a courtesy; the error below is what matters.
            }
        }
        throw;
    }
    return nb::cast<int>(m.attr("_serve")(renderer, chain, nm));
}

int main_py(nb::object argv) {
    if (argv.is_none()) argv = nb::module_::import_("sys").attr("argv");
    // Tokens are scanned as the bytes the system gave (a path need not be
    // UTF-8) and the values taken are turned back into the same text.
    nb::object os = nb::module_::import_("os");
    std::vector<nb::object> tokens;
    std::vector<std::string> args;
    for (nb::handle a : argv) {
        tokens.push_back(nb::borrow(a));
        if (args.empty()) {  // the program name is never looked at
            args.emplace_back();
            continue;
        }
        if (!PyUnicode_Check(a.ptr())) {
            const std::string type = nb::cast<std::string>(nb::str(nb::handle(Py_TYPE(a.ptr())).attr("__name__")));
            throw nb::type_error(("main() takes the command line as text; got " + type).c_str());
        }
        nb::bytes raw = nb::borrow<nb::bytes>(os.attr("fsencode")(a));
        args.emplace_back(raw.c_str(), raw.size());
    }
    CommandLine cl;
    try {
        cl = scan_command_line(args);
    } catch (const BadIntegerError& e) {
        // The interpreter's own wording, with the token as the caller gave it.
        PyErr_Format(PyExc_ValueError, "invalid literal for int() with base 10: %R",
                     tokens.at(e.index()).ptr());
        throw nb::python_error();
    }
    if (!cl.bundle) {
        elog_locked(kUsage);
        return 2;
    }
    auto text = [&](const std::string& raw) -> nb::object {
        return os.attr("fsdecode")(nb::bytes(raw.data(), raw.size()));
    };
    nb::object m = host_module();
    m.attr("_tune_allocator")();
    nb::object threads = m.attr("default_threads")(1, cl.threads);
    nb::object engine = cl.engine ? text(*cl.engine) : nb::none();
    return nb::cast<int>(m.attr("_run")(text(*cl.bundle), engine, threads));
}

}  // namespace

void bind_host(nb::module_& m) {
    m.def("main", &main_py, nb::arg("argv") = nb::none(),
          "Run the model host on the command line `argv` (program name first; None: sys.argv) "
          "and return the exit status.");
    m.def("_tune_allocator", &keep_heap_for_reuse,
          "Heap settings of the host program (a process of its own), applied by main.");
    m.def("_run", &run_py, nb::arg("bundle"), nb::arg("engine").none(), nb::arg("threads"),
          "Load the bundle, build the model chain and the renderer, then serve.");
    // chain and nm default so that a caller serving its own streams can pass
    // just the renderer; start-up always passes all three.
    m.def("_serve", &serve_py, nb::arg("renderer"), nb::arg("chain").none() = nb::none(), nb::arg("nm") = "",
          "Write the READY line and serve requests on _IN/_OUT; returns the exit status.");
}

}  // namespace orvane::model_host::py
