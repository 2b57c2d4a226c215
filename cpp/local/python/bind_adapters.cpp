// The engine adapters of the local render interface: _SessionEngine (session
// avatars) and _FixtureEngine (first-generation avatars on the native runtime).
// Each follows the outline of every engine (orvane._engine_protocol's
// RenderEngine), in this order: its state, init, the iterator behind
// frames(chunks), interrupt(), close(), and the binding that names them.
#include <nanobind/ndarray.h>

#include <array>
#include <chrono>
#include <thread>

#include "bindings.h"
#include "common/python/gc_slots.h"
#include "local/render/audio_convert.h"
#include "local/render/first_gen.h"
#include "local/render/session_drain.h"
#include "module_lookup.h"

namespace orvane::local::py {

namespace {

// ---- shared by both adapters ------------------------------------------------

// next(it), or an invalid object when the iterator is exhausted.
nb::object next_item(nb::handle it) {
    // PyIter_Next returns NULL both on exhaustion and on error, and only the error case leaves an
    // exception set. So a NULL with no error becomes an invalid object, which callers test with
    // is_valid() rather than catching StopIteration.
    PyObject* item = PyIter_Next(it.ptr());
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

// Marks an iterator finished when its step leaves by an error, as a generator
// is finished once an exception has passed out of it.
struct EndOnError {
    // Refers to the iterator's own done flag, so the destructor can mark the iterator finished
    // while the stack unwinds out of step().
    bool& done;
    bool ok = false;
    ~EndOnError() {
        // This runs only when step() left by an exception, StopIteration included, because ok is
        // set after step() returns. Every later __next__ then raises StopIteration without
        // stepping again.
        if (!ok) done = true;
    }
};

template <typename T>
void bind_iterator(nb::module_& m, const char* name) {
    // T must provide a done flag and a step() method, which returns the next frame or throws. Its
    // refs() and clear() back the garbage-collector slots, which matter because the iterator holds
    // its engine.
    nb::class_<T>(m, name, nb::type_slots(GcSlots<T>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__",
             [](T& it) -> nb::object {
                 // A finished iterator never calls step() again, so a render that ended, failed or
                 // was closed stays ended.
                 if (it.done) throw nb::stop_iteration();
                 EndOnError guard{it.done};
                 nb::object frame = it.step();
                 guard.ok = true;
                 // step() reports the end of frames by throwing stop_iteration itself, after it
                 // has set done.
                 return frame;
             })
        .def("close", [](T& it) { it.done = true; });
}

// An engine's frames(): an iterator over `chunks` that keeps the engine alive.
template <typename Frames>
nb::object frames_of(nb::handle self, nb::object chunks) {
    // Python takes ownership of this heap object through take_ownership and frees it with the
    // iterator. Nothing is read from `chunks` or the engine until the first __next__, so calling
    // frames() alone starts no render.
    auto* it = new Frames{};
    // The strong reference to the engine keeps it, and its session or runtime, alive for as long
    // as the iterator exists.
    it->engine = nb::borrow(self);
    it->chunks = std::move(chunks);
    return nb::cast(it, nb::rv_policy::take_ownership);
}

// An engine's interrupt(): asks its runtime to reset; an ordinary failure of
// the reset is swallowed, interrupts and exit requests pass.
void reset_quietly(nb::handle runtime, const char* reset) {
    try {
        runtime.attr(reset)();
    } catch (nb::python_error& err) {
        // ordinary() separates failures to swallow from interrupts and exit requests. Only
        // failures it accepts end here, and the rest propagate from interrupt().
        if (!ordinary(err)) throw;
    }
}

// ---- session adapter --------------------------------------------------------

// -- state: what the adapter keeps for the avatar's life
struct SessionEngine {
    // These are set once in init. stop_reason instead starts as an invalid object rather than
    // None, so the Python getter can report the attribute as absent.
    nb::object session_mod, frames_per_second, s;
    nb::object stop_reason;  // unset until the first render starts

    // refs() and clear() must name every object field. A field left out would be neither visited
    // nor broken by the garbage-collector slots.
    std::array<nb::handle, 4> refs() const { return {session_mod, frames_per_second, s, stop_reason}; }
    void clear() {
        session_mod.reset();
        frames_per_second.reset();
        s.reset();
        stop_reason.reset();
    }
};

// -- init

nb::object read_manifest(nb::handle bundle_dir) {
    // The manifest is always the file manifest.json directly inside the bundle directory.
    nb::object path = nb::module_::import_("os").attr("path").attr("join")(bundle_dir, "manifest.json");
    // The module's own `open` hides the built-in file opener.
    nb::object f = nb::module_::import_("builtins").attr("open")(path, "r", nb::arg("encoding") = "utf-8");
    nb::object text;
    try {
        // If read() fails, the file is closed and the same error is rethrown. On success it is
        // closed before parsing, so a JSON error never leaves it open.
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return nb::module_::import_("json").attr("loads")(text);
}

// self points at storage that is not yet constructed. Each path either throws before the placement
// new at the end or constructs the engine there exactly once.
void session_engine_init(SessionEngine* self, nb::object source, nb::object session) {
    nb::object mod = nb::module_::import_("orvane._session");
    nb::object borrow_unavailable = nb::module_::import_("orvane._borrow").attr("BorrowUnavailable");
    nb::object fps = mod.attr("FPS");
    // When a ready session is passed, `source` is not used at all: nothing is materialised and no
    // manifest is read.
    if (session.is_none()) {
        nb::object bundle = open_attr("_materialise")(source);
        nb::object manifest = read_manifest(bundle);
        try {
            session = mod.attr("Session")(bundle, manifest);
        } catch (nb::python_error& e) {
            // Only BorrowUnavailable is translated. Any other failure from Session(),
            // materialising or reading the manifest propagates unchanged.
            if (!e.matches(borrow_unavailable)) throw;
            nb::object err = nb::borrow(e.value());
            nb::object kind = nb::getattr(err, "kind", nb::str(""));
            // A kind of "install" gives NotSupported. Any other kind, or no kind attribute at all
            // (read as ""), gives InvalidAvatar.
            const char* cls = kind.equal(nb::str("install")) ? "NotSupported" : "InvalidAvatar";
            nb::object args = err.attr("args");
            // The message is the error's first argument. When it was raised with no arguments, its
            // str() is used instead.
            nb::object message = nb::len(args) > 0 ? nb::object(args[0]) : nb::object(nb::str(err));
            raise_refused(cls, message, nb::getattr(err, "detail", nb::none()));
        }
    }
    // stop_reason is left invalid here. It first becomes "unfinished" when a render's first step
    // runs.
    new (self) SessionEngine{mod, fps, session, nb::object()};
}

// -- frames: one render, step by step as the driver advances it

double monotonic_now() {
    using namespace std::chrono;
    // The steady clock's epoch is unspecified, so only differences between these values are
    // meaningful. They are used for drain deadlines, in seconds.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The quiet period is read from the module's _QUIET on every call, falling back to 10.0. A change
// to _QUIET applies at the next deadline set or renewed.
double quiet_seconds() { return nb::cast<double>(open_attr_or("_QUIET", nb::float_(10.0))); }

// `frame, kind = result`, with the interpreter's own unpacking errors.
std::pair<nb::object, nb::object> unpack_pair(nb::handle result) {
    // Fast path for an exact 2-tuple. PyTuple_GET_ITEM yields borrowed references, so each one is
    // borrowed, not stolen.
    if (PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(result.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(result.ptr(), 1))};
    PyObject* it = PyObject_GetIter(result.ptr());
    if (!it) {
        // The lookup error is discarded so that the raised TypeError carries the interpreter's own
        // wording for unpacking a non-iterable.
        PyErr_Clear();
        std::string msg = "cannot unpack non-iterable " + class_name(result) + " object";
        throw nb::type_error(msg.c_str());
    }
    nb::object iter = nb::steal(it);
    std::array<nb::object, 2> got;
    for (int i = 0; i < 2; ++i) {
        got[i] = next_item(iter);
        if (!got[i].is_valid()) {
            // For example, a one-item iterable fails on the second pass with "not enough values to
            // unpack (expected 2, got 1)".
            std::string msg = "not enough values to unpack (expected 2, got " + std::to_string(i) + ")";
            throw nb::value_error(msg.c_str());
        }
    }
    // A third item is pulled only to detect excess: any iterable longer than two raises, as `a, b
    // = x` would.
    if (next_item(iter).is_valid()) throw nb::value_error("too many values to unpack (expected 2)");
    return {got[0], got[1]};
}

struct SessionFrames {
    // Phases advance only forward: Start, then Pieces, then Drain, then Done.
    enum class Phase { Start, Pieces, Drain, Done };

    // After engine and chunks, the fields are cached from the engine and session at the first
    // step, so one render keeps the session it started with.
    nb::object engine, chunks, items, s, mod, borrow, speech, idle;
    SessionDrain drain;
    Phase phase = Phase::Start;
    // When true, the next pass pushes a new piece before pulling. It becomes true each time pull()
    // returns None, meaning the session has no frame ready.
    bool need_piece = true;
    bool done = false;

    std::array<nb::handle, 8> refs() const { return {engine, chunks, items, s, mod, borrow, speech, idle}; }
    void clear() {
        for (nb::object* o : {&engine, &chunks, &items, &s, &mod, &borrow, &speech, &idle}) o->reset();
    }

    // engine is always the _SessionEngine that created this iterator through frames().
    SessionEngine& eng() { return nb::cast<SessionEngine&>(engine); }
    void set_reason(StopReason r) { eng().stop_reason = nb::str(stop_reason_text(r, quiet_seconds()).c_str()); }
    // A kind equal to neither session constant gives a FrameKind with both flags false.
    FrameKind kind_of(nb::handle k) const { return FrameKind{k.equal(speech), k.equal(idle)}; }
    nb::object hand_out(nb::object frame) {
        // borrow.check() runs before every frame goes out. If it raises, that frame is not
        // delivered and the iterator ends.
        if (!borrow.is_none()) borrow.attr("check")();
        return frame;
    }

    nb::object step() {
        if (phase == Phase::Start) {
            SessionEngine& e = eng();
            s = e.s;
            mod = e.session_mod;
            borrow = s.attr("borrow");
            // The reset discards any earlier render before this one begins. stop_reason then reads
            // "unfinished" until the render ends.
            s.attr("reset")();
            e.stop_reason = nb::str("unfinished");
            speech = mod.attr("LP_UTT_SPEECH");
            idle = mod.attr("LP_UTT_IDLE");
            items = nb::iter(chunks);
            phase = Phase::Pieces;
        }
        // Each piece is pushed once and then pulled until pull() returns None. After that,
        // check_render() runs and the next piece is requested.
        while (phase == Phase::Pieces) {
            if (need_piece) {
                nb::object piece = next_item(items);
                if (!piece.is_valid()) {
                    // With the chunks exhausted, the session is told the input has ended. Draining
                    // then starts with a deadline quiet_seconds() from now.
                    s.attr("end")();
                    drain.start_drain(monotonic_now(), quiet_seconds());
                    phase = Phase::Drain;
                    break;
                }
                s.attr("push")(piece);
                need_piece = false;
            }
            nb::object r = s.attr("pull")();
            if (r.is_none()) {
                s.attr("check_render")();
                need_piece = true;
                continue;
            }
            auto [frame, kind] = unpack_pair(r);
            // piece_frame decides which frames go out during the pieces phase. Frames it does not
            // deliver are dropped, and pulling continues.
            if (drain.piece_frame(kind_of(kind)) == SessionDrain::Step::Deliver) return hand_out(frame);
        }
        while (phase == Phase::Drain) {
            nb::object r = s.attr("pull")();
            SessionDrain::Step st;
            nb::object frame;
            if (r.is_none()) {
                st = drain.drain_empty(monotonic_now());
                // Nothing was ready and the deadline has not decided the end yet, so the step
                // waits one poll interval and pulls again.
                if (st == SessionDrain::Step::Sleep) {
                    {
                        // The GIL is released only for the sleep, so other Python threads can run
                        // meanwhile.
                        nb::gil_scoped_release unlocked;
                        std::this_thread::sleep_for(std::chrono::duration<double>(SessionDrain::kPollSeconds));
                    }
                    // Pending signals are checked after each sleep, so Ctrl-C raises
                    // KeyboardInterrupt from here instead of waiting for the deadline.
                    if (PyErr_CheckSignals() != 0) throw nb::python_error();
                    continue;
                }
            } else {
                auto [f, kind] = unpack_pair(r);
                frame = f;
                st = drain.drain_frame(kind_of(kind), monotonic_now());
                if (st == SessionDrain::Step::Drop) continue;
                if (st == SessionDrain::Step::Deliver) {
                    // Each delivered frame pushes the quiet deadline back, so the quiet period
                    // counts from the last frame handed out.
                    drain.renew(monotonic_now(), quiet_seconds());
                    return hand_out(frame);
                }
            }
            // End of the render. Only an idle frame after speech skips the last check.
            if (drain.reason() != StopReason::IdleFrame) s.attr("check_render")();
            set_reason(drain.reason());
            phase = Phase::Done;
        }
        // done is set before StopIteration so that EndOnError and later __next__ calls treat the
        // render as finished.
        done = true;
        throw nb::stop_iteration();
    }
};

// -- interrupt

void session_engine_interrupt(SessionEngine& e) { reset_quietly(e.s, "reset"); }

// -- close

void session_engine_close(SessionEngine& e) { e.s.attr("close")(); }

// This always raises AttributeError naming the attribute. The nb::object return type only lets it
// stand as a getter's return value.
nb::object unset_attribute(const char* name) {
    PyErr_SetString(PyExc_AttributeError, name);
    throw nb::python_error();
}

// -- binding

void bind_session_engine(nb::module_& m) {
    // The iterator class is registered before the engine whose frames() returns instances of it.
    bind_iterator<SessionFrames>(m, "_SessionFrames");
    nb::class_<SessionEngine>(m, "_SessionEngine", nb::type_slots(GcSlots<SessionEngine>::slots),
                              "Engine of the local render interface for session avatars (\"pellar2-light\", "
                              "\"pellar2-golden\").\n\n"
                              "Frames: the session's own, unchanged, from speech onset until the avatar is back at "
                              "rest; frames_per_second is the session module's FPS.\n"
                              "Stop reasons: absent until the first render starts, \"unfinished\" while one runs, "
                              "then \"idle-frame (avatar returned to rest)\", \"quiet-deadline (<_QUIET>s with no "
                              "frame)\" or \"no-speech-in-utterance\".\n"
                              "Errors: NotSupported or InvalidAvatar when the session refuses the avatar's borrow; "
                              "the session's other errors, and the caller's audio's, come through unchanged.")
        .def("__init__", &session_engine_init, nb::arg("source").none(), nb::arg("session").none() = nb::none(),
             "Open a session on the avatar at `source` (unpacked through the avatar cache), or use the "
             "ready `session`.")
        .def_rw("_session_mod", &SessionEngine::session_mod)
        .def_rw("frames_per_second", &SessionEngine::frames_per_second)
        .def_rw("_s", &SessionEngine::s, nb::arg().none())
        .def_prop_rw(
            "stop_reason",
            [](SessionEngine& e) -> nb::object {
                // Until the first render starts, reading stop_reason raises AttributeError, so
                // hasattr(engine, "stop_reason") is False.
                if (!e.stop_reason.is_valid()) return unset_attribute("stop_reason");
                return e.stop_reason;
            },
            [](SessionEngine& e, nb::object v) { e.stop_reason = std::move(v); }, nb::arg().none())
        .def("frames", &frames_of<SessionFrames>, nb::arg("chunks"),
             "The frames of one render of `chunks`: the session is reset, fed piece by piece and drained.")
        .def("interrupt", &session_engine_interrupt,
             "Stop the render under way: the session is reset; lets no ordinary error out.")
        .def("close", &session_engine_close, "Let go of the session: it is closed; the engine is not used again.");
}

// ---- first-generation adapter ----------------------------------------------

// -- state: what the adapter keeps for the avatar's life
struct FixtureEngine {
    // rt is the runtime built on fx. Both are held so the loaded model outlives every render.
    nb::object fx, rt;

    std::array<nb::handle, 2> refs() const { return {fx, rt}; }
    void clear() {
        fx.reset();
        rt.reset();
    }
};

// -- init

void fixture_engine_init(FixtureEngine* self, nb::object source) {
    nb::object core = nb::module_::import_("orvane._core");
    nb::object mixin = nb::module_::import_("orvane._loader").attr("NativeFixtureLoaderMixin");
    nb::object threads_mod = nb::module_::import_("orvane._threads");
    nb::object pellar1 = threads_mod.attr("PELLAR1");
    nb::object default_threads = threads_mod.attr("default_threads");
    // The default audio encoder is registered, and the thread count chosen for PELLAR1, before the
    // Fixture is built.
    mixin.attr("_register_default_audio_encoder")();
    nb::object threads = default_threads(pellar1);
    nb::object fx;
    try {
        fx = core.attr("Fixture")(source, nb::arg("preferred_ep") = core.attr("EP_AUTO"),
                                  nb::arg("intra_op_threads") = threads);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        // Only an ordinary load failure becomes InvalidAvatar, with the original exception as its
        // detail. Interrupts and exit requests propagate.
        raise_refused("InvalidAvatar", nb::str("that is not a usable avatar"), e.value());
    }
    // Runtime construction is outside the try, so its failures come through unchanged.
    nb::object rt = core.attr("Runtime")(fx);
    new (self) FixtureEngine{fx, rt};
}

// -- frames: one render, step by step as the driver advances it

// One PCM piece as a new float32 array of samples / 32768.
nb::object pcm_piece_to_float(nb::handle piece) {
    Py_buffer view;
    // The buffer is released by Release on every exit, including the odd-length error and a failed
    // allocation.
    if (PyObject_GetBuffer(piece.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const size_t nbytes = static_cast<size_t>(view.len);
    if (nbytes % 2 != 0) throw nb::value_error("a PCM piece must hold whole 16-bit samples (its length is odd)");
    // Each sample is two bytes. For example, a 6-byte piece gives 3 floats, and the sample -32768
    // becomes -1.0.
    const size_t n = nbytes / 2;
    // At least one float is allocated so that an empty piece still has a valid pointer, giving an
    // array of shape (0,).
    float* data = new float[n > 0 ? n : 1];
    // The capsule owns the buffer, and the returned array frees it once the array is collected.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    {
        nb::gil_scoped_release unlocked;
        pcm16_to_float(static_cast<const unsigned char*>(view.buf), n, data);
    }
    return nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<1>>(data, {n}, owner));
}

// The runtime's B, G, R picture as a new C-contiguous R, G, B array.
nb::object to_rgb(nb::handle picture) {
    nb::ndarray<nb::ro, nb::device::cpu> src;
    // Arrays nanobind cannot view on the CPU, and pictures that are not 3-dimensional, go through
    // numpy: the last axis is reversed and the result made contiguous.
    if (!nb::try_cast(picture, src, false) || src.ndim() != 3) {
        nb::object np = nb::module_::import_("numpy");
        nb::object a = np.attr("asarray")(picture);
        return np.attr("ascontiguousarray")(a[nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), nb::none(), nb::int_(-1)))]);
    }
    const size_t item = src.itemsize();
    const int64_t h = src.shape(0), w = src.shape(1), c = src.shape(2);
    // nanobind strides count elements, hence the multiplication by itemsize. For example, a 2×3×3
    // uint8 picture needs 18 bytes.
    const size_t nbytes = static_cast<size_t>(h * w * c) * item;
    auto* data = new unsigned char[nbytes > 0 ? nbytes : 1];
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<unsigned char*>(p); });
    {
        nb::gil_scoped_release unlocked;
        reverse_channels(static_cast<const unsigned char*>(src.data()), h, w, c,
                         src.stride(0) * static_cast<int64_t>(item), src.stride(1) * static_cast<int64_t>(item),
                         src.stride(2) * static_cast<int64_t>(item), item, data);
    }
    size_t shape[3] = {static_cast<size_t>(h), static_cast<size_t>(w), static_cast<size_t>(c)};
    // No strides are passed, so the new array is C-contiguous, keeping the source's shape and
    // dtype.
    return nb::cast(nb::ndarray<nb::numpy>(data, 3, shape, owner, nullptr, src.dtype()));
}

struct FixtureFrames {
    nb::object engine, chunks, items, rt;
    // pulling means frames may be ready to pull. ended means the chunks are exhausted and
    // end_utterance() has been sent.
    bool started = false, pulling = false, ended = false, done = false;

    std::array<nb::handle, 4> refs() const { return {engine, chunks, items, rt}; }
    void clear() {
        for (nb::object* o : {&engine, &chunks, &items, &rt}) o->reset();
    }

    nb::object step() {
        if (!started) {
            // numpy is imported before the first picture or piece is converted into a numpy array.
            nb::module_::import_("numpy");
            rt = nb::cast<FixtureEngine&>(engine).rt;
            // Each render is a stream of its own: audio or state left by an
            // earlier render must not show up in this one's frames.
            rt.attr("reset_stream")();
            items = nb::iter(chunks);
            started = true;
        }
        for (;;) {
            if (pulling) {
                nb::object n = rt.attr("ticks_available")();
                // ticks_available() is compared with 0 in Python, so any comparable number works.
                // A failed comparison raises its Python error.
                int more = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_GT);
                if (more < 0) throw nb::python_error();
                if (more) {
                    nb::object got = rt.attr("pull_frame")();
                    // pull_frame() may return a tuple, whose second element is the picture. Any
                    // other result is taken as the picture itself.
                    nb::object picture = PyTuple_Check(got.ptr()) ? nb::object(got[1]) : got;
                    return to_rgb(picture);
                }
                // With no ticks left, the next piece is read. Once the utterance has ended, the
                // iterator finishes instead.
                pulling = false;
                if (ended) {
                    done = true;
                    throw nb::stop_iteration();
                }
            }
            nb::object piece = next_item(items);
            if (!piece.is_valid()) {
                // The clip is over: the runtime still holds the ticks it was
                // waiting on for look-ahead; ending the utterance releases them,
                // so the clip's tail is rendered too.
                rt.attr("end_utterance")();
                ended = true;
                pulling = true;
                continue;
            }
            // Empty pieces are skipped: nothing is pushed, and pulling stays false.
            if (nb::len(piece) == 0) continue;
            // Each non-empty piece is converted and pushed, then every tick it makes ready is
            // pulled before the next piece is read.
            rt.attr("push_audio")(pcm_piece_to_float(piece));
            pulling = true;
        }
    }
};

// -- interrupt

void fixture_engine_interrupt(FixtureEngine& e) { reset_quietly(e.rt, "reset_stream"); }

// -- close

void fixture_engine_close(FixtureEngine& e) {
    // The attributes become None rather than being unset, so _rt and _fx still read as None after
    // close.
    e.rt = nb::none();
    e.fx = nb::none();
}

// -- binding

void bind_fixture_engine(nb::module_& m) {
    bind_iterator<FixtureFrames>(m, "_FixtureFrames");
    nb::class_<FixtureEngine>(m, "_FixtureEngine", nb::type_slots(GcSlots<FixtureEngine>::slots),
                              "Engine of the local render interface for first-generation avatars (\"pellar1\") on "
                              "the native runtime.\n\n"
                              "Frames: the runtime's pictures, turned from B, G, R into C-contiguous R, G, B; no "
                              "frame rate and no stop reason.\n"
                              "Errors: InvalidAvatar \"that is not a usable avatar\" when the runtime cannot load "
                              "it; the runtime's errors, and the caller's audio's, come through unchanged.")
        .def("__init__", &fixture_engine_init, nb::arg("source").none(),
             "Load the first-generation avatar at `source` on the native runtime.")
        .def_rw("_fx", &FixtureEngine::fx, nb::arg().none())
        .def_rw("_rt", &FixtureEngine::rt, nb::arg().none())
        .def("frames", &frames_of<FixtureFrames>, nb::arg("chunks"),
             "The frames of one render of `chunks`: the runtime's stream is reset, fed piece by piece, and "
             "each frame pulled once it is ready, the clip's tail included.")
        .def("interrupt", &fixture_engine_interrupt,
             "Stop the render under way: the runtime's stream is reset; lets no ordinary error out.")
        .def("close", &fixture_engine_close, "Let go of the runtime and the model; the engine is not used again.");
}

}  // namespace

// Both engine classes, and their frame iterators, are registered on the same module.
void bind_adapters(nb::module_& m) {
    bind_session_engine(m);
    bind_fixture_engine(m);
}

}  // namespace orvane::local::py
