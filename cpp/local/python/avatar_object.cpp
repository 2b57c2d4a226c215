// The Avatar, which owns one engine, and its render generator: a C++ object
// with the generator protocol that drives the engine, times the render,
// checks that it came out whole and turns engine failures into public errors.
// Any engine will do: it is reached only through the outline that
// orvane._engine_protocol declares (frames, interrupt, close, and the optional
// frames_per_second and stop_reason, read with a default).
#include "open_helpers.h"
#include "open_parts.h"

#include "local/render/completeness.h"
#include "local/render/render_errors.h"

#include <string>
#include <utility>

namespace orvane::local::py {

namespace {

using render_errors::RenderAction;

struct Avatar {
    nb::object engine;
    nb::object engine_id;
    bool closed = false;
    nb::object render_stats = nb::none();

    Avatar(nb::object e, nb::object id) : engine(std::move(e)), engine_id(std::move(id)) {}
    Avatar(const Avatar&) = delete;
    Avatar& operator=(const Avatar&) = delete;
    ~Avatar() { release_quietly(); }

    // Closed first, so that an engine whose close() fails is never closed again.
    void release() {
        if (closed) return;
        closed = true;
        if (engine.is_valid()) engine.attr("close")();
    }

    // Release on collection: ordinary errors of close() are dropped; an
    // interpreter signal is reported the way the interpreter reports errors
    // of finalizers.
    void release_quietly() noexcept {
        if (closed) return;
        nb::error_scope keep_pending_error;
        try {
            release();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) e.discard_as_unraisable("orvane._open.Avatar.__del__");
        } catch (...) {
        }
    }
};

int avatar_traverse(PyObject* self, visitproc visit, void* arg) {
    if (nb::inst_ready(self)) {
        auto* a = nb::inst_ptr<Avatar>(self);
        Py_VISIT(a->engine.ptr());
        Py_VISIT(a->engine_id.ptr());
        Py_VISIT(a->render_stats.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int avatar_clear(PyObject* self) {
    if (nb::inst_ready(self)) {
        auto* a = nb::inst_ptr<Avatar>(self);
        // A collected cycle was finalized (released) before it is cleared.
        a->closed = true;
        nb::object e = std::move(a->engine), id = std::move(a->engine_id),
                   st = std::move(a->render_stats);
    }
    return 0;
}

PyType_Slot avatar_slots[] = {{Py_tp_traverse, (void*) avatar_traverse},
                              {Py_tp_clear, (void*) avatar_clear},
                              {0, nullptr}};

// ---------------------------------------------------------------------------

struct RenderGen {
    enum class Phase { Fresh, Streaming, Done };

    nb::object avatar;  // the Avatar (Python object)
    nb::object audio;   // the caller's audio, unchanged
    nb::object clip;    // the whole input as PCM, or None for an iterable
    nb::object clock;   // this render's _RenderClock
    nb::object frames;  // what the engine's frames() returned
    nb::object iter;    // its iterator
    nb::object borrow_unavailable, engine_failed, engine_unavailable;
    Phase phase = Phase::Fresh;
    bool running = false;
    int64_t delivered = 0;

    RenderGen(nb::object av, nb::object a) : avatar(std::move(av)), audio(std::move(a)) {}
    RenderGen(RenderGen&&) = default;
    ~RenderGen() { close_quietly(); }

    // A finished render keeps nothing alive.
    void drop() {
        nb::object keep[] = {std::move(iter), std::move(frames), std::move(clock), std::move(clip),
                             std::move(audio), std::move(borrow_unavailable),
                             std::move(engine_failed), std::move(engine_unavailable),
                             std::move(avatar)};
        (void) keep;
    }

    void close_quietly() noexcept;
};

Avatar& avatar_of(const RenderGen& g) { return nb::cast<Avatar&>(g.avatar); }

nb::object engine_of(const Avatar& av) {
    if (!av.engine.is_valid()) {
        PyErr_SetString(PyExc_RuntimeError, "this avatar no longer holds its engine");
        throw nb::python_error();
    }
    return av.engine;
}

void raise_generator_busy() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    throw nb::python_error();
}

// Marks the generator busy for one step and lets a finished one go of its
// references, whichever way the step ends.
struct Step {
    RenderGen& g;
    explicit Step(RenderGen& gen) : g(gen) {
        if (g.running) raise_generator_busy();
        g.running = true;
    }
    ~Step() {
        g.running = false;
        if (g.phase == RenderGen::Phase::Done) g.drop();
    }
};

// Step 9: what the caller gets for an error that ended the render.
[[noreturn]] void map_error(RenderGen& g, nb::python_error& e) {
    render_errors::RenderError t;
    t.generator_exit = e.matches(PyExc_GeneratorExit);
    t.avatar_error = e.matches(open_attr("AvatarError"));
    t.engine_unavailable = g.engine_unavailable.is_valid() && e.matches(g.engine_unavailable);
    t.engine_failed = g.engine_failed.is_valid() && e.matches(g.engine_failed);
    t.borrow_unavailable = g.borrow_unavailable.is_valid() && e.matches(g.borrow_unavailable);
    t.exception = e.matches(PyExc_Exception);
    nb::object value = nb::borrow(e.value());
    switch (render_errors::render_error_action(t)) {
        case RenderAction::RefuseNotSupported:
            raise_refused("NotSupported", first_arg(value), detail_of(value));
        case RenderAction::RefuseFailed:
            raise_refused("Failed", first_arg(value), detail_of(value));
        case RenderAction::RefuseStopped:
            raise_refused("Failed", to_str(render_errors::kRenderStopped), value);
        case RenderAction::Reraise:
            break;
    }
    e.restore();
    throw nb::python_error();
}

// The render ends before the engine's frames ran out: the engine is told
// once, then the error is mapped (an error of interrupt() takes its place).
[[noreturn]] void stop_early(RenderGen& g, nb::python_error& e) {
    g.phase = RenderGen::Phase::Done;
    try {
        const Avatar& av = avatar_of(g);
        if (av.engine.is_valid()) av.engine.attr("interrupt")();
    } catch (nb::python_error& later) {
        map_error(g, later);
    }
    map_error(g, e);
}

// Steps 1 to 5, at the first iteration: their errors reach the caller as they are.
void start(RenderGen& g) {
    Avatar& av = avatar_of(g);
    if (av.closed) raise_public("Failed", render_errors::kAvatarClosed);
    g.borrow_unavailable = import_from("orvane._borrow", "BorrowUnavailable");
    g.engine_failed = import_from("orvane._session", "EngineFailed");
    g.engine_unavailable = import_from("orvane._session", "EngineUnavailable");
    nb::module_ m = open_module();
    g.clip = m.attr("_whole_clip")(g.audio);
    g.clock = nb::type<PyRenderClock>()();
    nb::object pieces = m.attr("_chunks")(g.audio, g.clip);
    g.frames = engine_of(av).attr("frames")(g.clock.attr("chunks")(pieces));
    g.delivered = 0;
}

// Engine ids and stop reasons are any text, lone surrogates included (a path
// the system gave as bytes): they cross into the message builders and back as
// UTF-8 with surrogates passed through, so they come back unchanged.
std::string text_of(nb::handle v) {
    nb::str s = nb::str(v);
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::bytes raw = nb::steal<nb::bytes>(b);
    return std::string(raw.c_str(), raw.size());
}

nb::str text_back(const std::string& t) {
    PyObject* r = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass");
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// Steps 7 and 8, once the engine's frames ran out: the statistics, then the
// completeness check.  Ends the iteration or raises.
[[noreturn]] void finish(RenderGen& g) {
    g.phase = RenderGen::Phase::Done;
    try {
        Avatar& av = avatar_of(g);
        auto& clock = nb::cast<PyRenderClock&>(g.clock).clock;
        const auto st = clock.stats();
        av.render_stats = st ? open_attr("RenderStats")(nb::int_(st->frames),
                                                        nb::float_(st->render_seconds),
                                                        nb::float_(st->render_fps))
                             : nb::object(nb::none());
        if (st) {
            open_attr("_log").attr("info")(render_stats::kLogFormat, nb::int_(st->frames),
                                           nb::float_(st->render_seconds),
                                           nb::float_(st->render_fps));
        }

        nb::object engine = engine_of(av);
        nb::object fps = nb::getattr(engine, "frames_per_second", nb::none());
        nb::object expected_obj = open_attr("_expected_frames")(g.clip, fps);
        std::optional<int64_t> expected;
        if (!expected_obj.is_none()) {
            const long long n = PyLong_AsLongLong(expected_obj.ptr());
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            expected = n;
        }
        const double frac = PyFloat_AsDouble(open_attr("_SHORT_FRAC").ptr());
        if (frac == -1.0 && PyErr_Occurred()) throw nb::python_error();
        const auto verdict = completeness::judge(expected, g.delivered, frac);
        if (!verdict.is_short) throw nb::stop_iteration();

        const std::string engine_id = text_of(av.engine_id);
        if (g.delivered == 0) {
            raise_refused("Failed", to_str(completeness::kNoFrames),
                          text_back(completeness::no_frames_detail(engine_id)));
        }
        const std::string fps_text = nb::hasattr(engine, "frames_per_second")
                                         ? text_of(engine.attr("frames_per_second"))
                                         : std::string(completeness::kFpsUnknown);
        const std::string stop = nb::hasattr(engine, "stop_reason")
                                     ? text_of(engine.attr("stop_reason"))
                                     : std::string(completeness::kStopNotRecorded);
        raise_refused("Failed", to_str(completeness::short_message(g.delivered, *expected)),
                      text_back(completeness::short_detail(engine_id, g.delivered, *verdict.floor,
                                                        *expected, fps_text, stop)));
    } catch (nb::python_error& e) {
        map_error(g, e);
    }
}

// Step 6, one frame: counted and timed when it arrives, then handed out.
nb::object advance(RenderGen& g) {
    nb::object frame;
    try {
        if (!g.iter.is_valid()) {
            PyObject* it = PyObject_GetIter(g.frames.ptr());
            if (!it) throw nb::python_error();
            g.iter = nb::steal(it);
        }
        PyObject* item = PyIter_Next(g.iter.ptr());
        if (!item && PyErr_Occurred()) throw nb::python_error();
        frame = nb::steal(item);
    } catch (nb::python_error& e) {
        stop_early(g, e);
    }
    if (!frame.is_valid()) finish(g);
    ++g.delivered;
    nb::cast<PyRenderClock&>(g.clock).clock.frame(render_stats::now_seconds());
    return frame;
}

nb::object gen_send(RenderGen& g, nb::handle value) {
    if (g.running) raise_generator_busy();
    if (g.phase == RenderGen::Phase::Done) throw nb::stop_iteration();
    if (g.phase == RenderGen::Phase::Fresh && !value.is_none()) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        throw nb::python_error();
    }
    Step step(g);
    if (g.phase == RenderGen::Phase::Fresh) {
        g.phase = RenderGen::Phase::Done;  // a failed start ends the render
        start(g);
        g.phase = RenderGen::Phase::Streaming;
    }
    return advance(g);  // a value sent in at a yield is ignored
}

// The exception that gen.throw(typ, val, tb) raises, built the way the
// interpreter builds it for its own generators.
nb::object thrown_exception(nb::handle typ, nb::handle val, nb::handle tb) {
    nb::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
        if (!val.is_none() && PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) {
            exc = nb::borrow(val);
        } else if (val.is_none()) {
            exc = typ();
        } else if (PyTuple_Check(val.ptr())) {
            PyObject* r = PyObject_Call(typ.ptr(), val.ptr(), nullptr);
            if (!r) throw nb::python_error();
            exc = nb::steal(r);
        } else {
            exc = typ(val);
        }
        if (!PyExceptionInstance_Check(exc.ptr())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ.ptr(), Py_TYPE(exc.ptr())->tp_name);
            throw nb::python_error();
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!tb.is_none()) {
        if (!PyTraceBack_Check(tb.ptr())) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            throw nb::python_error();
        }
        PyException_SetTraceback(exc.ptr(), tb.ptr());
    }
    return exc;
}

[[noreturn]] void raise_object(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

nb::object gen_throw(RenderGen& g, nb::handle typ, nb::handle val, nb::handle tb) {
    if (g.running) raise_generator_busy();
    nb::object exc = thrown_exception(typ, val, tb);
    Step step(g);
    if (g.phase != RenderGen::Phase::Streaming) {
        // Not started or already over: nothing runs, the exception comes back.
        g.phase = RenderGen::Phase::Done;
        raise_object(exc);
    }
    try {
        raise_object(exc);
    } catch (nb::python_error& e) {
        stop_early(g, e);  // raised at the yield, like an error of the engine
    }
}

void gen_close(RenderGen& g) {
    if (g.running) raise_generator_busy();
    Step step(g);
    if (g.phase != RenderGen::Phase::Streaming) {
        g.phase = RenderGen::Phase::Done;
        return;
    }
    try {
        PyErr_SetNone(PyExc_GeneratorExit);
        nb::python_error exit_error;
        stop_early(g, exit_error);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(PyExc_StopIteration)) return;
        throw;
    }
}

void RenderGen::close_quietly() noexcept {
    if (phase != Phase::Streaming || running) return;
    nb::error_scope keep_pending_error;
    try {
        gen_close(*this);
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("render generator of orvane._open.Avatar");
    } catch (...) {
    }
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    if (nb::inst_ready(self)) {
        auto* g = nb::inst_ptr<RenderGen>(self);
        for (const nb::object* o : {&g->avatar, &g->audio, &g->clip, &g->clock, &g->frames,
                                    &g->iter, &g->borrow_unavailable, &g->engine_failed,
                                    &g->engine_unavailable})
            Py_VISIT(o->ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int gen_clear(PyObject* self) {
    if (nb::inst_ready(self)) {
        auto* g = nb::inst_ptr<RenderGen>(self);
        g->phase = RenderGen::Phase::Done;
        g->drop();
    }
    return 0;
}

// A render generator caught in a reference cycle is closed before the
// collector clears it, as the interpreter does for its own generators.
void gen_finalize(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<RenderGen>(self)->close_quietly();
}

PyType_Slot gen_slots[] = {{Py_tp_traverse, (void*) gen_traverse},
                           {Py_tp_clear, (void*) gen_clear},
                           {Py_tp_finalize, (void*) gen_finalize},
                           {0, nullptr}};

nb::object avatar_render(Avatar& self, nb::object audio, nb::object out_mp4) {
    nb::object me = nb::borrow(nb::find(&self));
    if (!out_mp4.is_none()) {
        nb::object write = import_from("orvane.__main__", "_write");
        return write(me, audio, nb::str(out_mp4));
    }
    return nb::cast(RenderGen(std::move(me), std::move(audio)), nb::rv_policy::move);
}

}  // namespace

void bind_avatar_object(nb::module_& m) {
    nb::class_<RenderGen> gen(m, "_RenderGenerator", nb::type_slots(gen_slots),
                              "Frames of one render, produced as the caller iterates.");
    gen.def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](RenderGen& g) { return gen_send(g, nb::none()); })
        .def("send", &gen_send, nb::arg("value").none())
        .def("throw", &gen_throw, nb::arg("typ").none(), nb::arg("val").none() = nb::none(),
             nb::arg("tb").none() = nb::none())
        .def("close", &gen_close);
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(gen);

    nb::class_<Avatar>(m, "Avatar", nb::type_slots(avatar_slots),
                       "An avatar opened on this machine; it owns one engine.\n\n"
                       "render(audio) gives a generator of video frames for a piece of speech; "
                       "render(audio, out_mp4=path) writes an MP4 and returns its frame count. "
                       "Use it as a context manager so that its engine is released.")
        .def(nb::init<nb::object, nb::object>(), nb::arg("engine").none(), nb::arg("engine_id").none())
        .def_rw("_engine", &Avatar::engine)
        .def_rw("_engine_id", &Avatar::engine_id)
        .def_rw("_closed", &Avatar::closed)
        .def_rw("_render_stats", &Avatar::render_stats)
        .def("render", &avatar_render, nb::arg("audio").none(), nb::arg("out_mp4").none() = nb::none(),
             "Frames of this avatar speaking `audio` (16 kHz PCM bytes, an int16 or float "
             "array, an audio file path, or an iterable of those).  With `out_mp4`, write an "
             "MP4 there instead and return the number of frames written.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __enter__(self) -> Avatar"))
        .def("__exit__",
             [](Avatar& self, nb::args) {
                 self.release();
                 return false;
             },
             // Never True: type checkers must not take the block's errors as swallowed.
             nb::sig("def __exit__(self, *exc: object) -> typing.Literal[False]"))
        .def("_release", &Avatar::release)
        .def("__del__", [](Avatar& self) {
            try {
                self.release();
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        });
}

}  // namespace orvane::local::py
