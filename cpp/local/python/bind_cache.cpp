// The avatar cache's Python surface. Module state (_HELD, _SWEPT, _fcntl and
// the constants) lives on the module and is read through it at each use, and
// every cache function reaches the others through the module too, so that a
// replaced attribute takes effect just as it would for Python code. When an
// attribute still holds the built-in function, the C++ is called directly,
// without the GIL where the work is pure file-system or hashing.
#include <Python.h>
#include <nanobind/stl/string.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "bindings.h"
#include "common/python/os_text.h"
#include "local/cache/cache_cap.h"
#include "local/cache/cache_holds.h"
#include "local/cache/cache_key.h"
#include "local/cache/cache_materialise.h"
#include "local/cache/cache_paths.h"
#include "local/cache/cache_sweep.h"
#include "local/cache/fs_error.h"
#include "local/cache/fs_size.h"

namespace nb = nanobind;
using namespace orvane::local;

namespace orvane::local::py {

namespace {

// Given an extra reference in bind_cache and never released, so attr can reach the module from any
// call.
PyObject* g_mod = nullptr;  // the module itself; lives as long as the interpreter

// The function objects bind_cache created, each holding a reference. An identity comparison with
// the module's current attribute tells whether that attribute was replaced.
struct Builtins {
    PyObject* cache_root = nullptr;
    PyObject* cache_cap_bytes = nullptr;
    PyObject* content_key = nullptr;
    PyObject* hold = nullptr;
    PyObject* in_use = nullptr;
    PyObject* pid_alive = nullptr;
    PyObject* du = nullptr;
    PyObject* sweep = nullptr;
} g_builtin;

nb::object attr(const char* name) { return nb::borrow(g_mod).attr(name); }
// Identity, not equality: any replacement counts, even one that wraps the same function.
bool is_builtin(const char* name, PyObject* fn) { return attr(name).ptr() == fn; }
// Setting _fcntl to None, either because fcntl is missing or because it was patched, turns file
// locks off everywhere below.
bool locks_enabled() { return !attr("_fcntl").is_none(); }

// The Python exception object for an error carried through the C++ core.
nb::object error_object(std::exception_ptr e) {
    // Unwraps HookError recursively down to its inner exception. A Python error yields its value,
    // FsError becomes OSError with its path, and system_error becomes OSError without a path. Any
    // other std::exception becomes RuntimeError with its what(), and a non-standard exception
    // propagates.
    try {
        std::rethrow_exception(e);
    } catch (const HookError& h) {
        return error_object(h.inner);
    } catch (nb::python_error& p) {
        return nb::borrow(p.value());
    } catch (const FsError& f) {
        return os_error_object(f.code().value(), f.path());
    } catch (const std::system_error& s) {
        return os_error_object(s.code().value(), "");
    } catch (const std::exception& x) {
        return nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", x.what()));
    }
}

[[noreturn]] void raise_object(nb::handle err) {
    // Raised with the object's own type, so an instance of a subclass keeps its class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw nb::python_error();
}

// Runs `f`, turning core errors into the Python errors they stand for.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    // HookError rethrows the original exception, so a Python error raised in a hook reaches the
    // caller unchanged. FsError becomes OSError, and everything else passes through.
    try {
        return f();
    } catch (const HookError& h) {
        std::rethrow_exception(h.inner);
    } catch (const FsError& e) {
        raise_object(os_error_object(e.code().value(), e.path()));
    }
}

// Runs Python code inside a hook, wrapping its exception for the core.
template <class F>
auto py_hook(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        // The flag records whether the Python error was an OSError, and the whole exception
        // travels inside HookError.
        bool os = e.matches(PyExc_OSError);
        throw HookError(os, std::current_exception());
    }
}

// Saturates instead of failing, so 2**70 gives INT64_MAX and -2**70 gives INT64_MIN. A value that
// is not an integer raises the Python error.
std::int64_t to_i64_saturating(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return x;
}

// A module attribute wins, so errors patched onto the module are the ones raised.
nb::object errors_attr(const char* name) {
    if (PyObject_HasAttrString(g_mod, name)) return attr(name);
    return nb::module_::import_("orvane._errors").attr(name);
}

// ---- holds -----------------------------------------------------------------

bool hold_now(const std::string& dest) {
    bool locks = locks_enabled();
    // Without locks nothing goes into _HELD. The result is false only when hold_entry reports that
    // the entry vanished.
    if (!locks) return hold_entry(dest, false).result != HoldResult::kVanished;
    // _HELD maps an entry's text path to an open descriptor that is kept for the life of the
    // process.
    nb::object held = attr("_HELD");
    nb::object key = fs_str(dest);
    nb::object rec = held.attr("get")(key);
    if (!rec.is_none()) {
        int fd = nb::cast<int>(rec);
        if (still_holds(dest, fd)) return true;
        // What we hold is no longer this entry's marker (the entry was
        // removed behind our back and made anew): hold the new one.
        held.attr("pop")(key, nb::none());
        ::close(fd);
    }
    HoldAttempt a;
    {
        nb::gil_scoped_release nogil;  // it may wait a while for an evictor
        a = hold_entry(dest, true);
    }
    // Only kHeld records the descriptor. Any other result that is not kVanished counts as held
    // without recording anything.
    if (a.result == HoldResult::kHeld) {
        held[key] = a.fd;
        return true;
    }
    return a.result != HoldResult::kVanished;
}

// ---- sweep -----------------------------------------------------------------

void sweep_now(const std::string& avatars, const std::string& keep) {
    SweepConfig cfg;
    SweepHooks hooks;
    try {
        // Every read of module state happens while the GIL is still held. Any failure here,
        // including a _EVICT_MIN_IDLE_S that is not a number, skips the sweep silently.
        cfg.now_ns = wall_clock_ns();
        cfg.min_idle_s = nb::cast<double>(attr("_EVICT_MIN_IDLE_S"));
        cfg.locks = locks_enabled();
        cfg.pid = static_cast<std::int64_t>(::getpid());
        // With the built-in cap function, the default size is read now, so the hook needs no GIL.
        // A replaced function gets a hook that takes the GIL back and saturates its result.
        if (is_builtin("_cache_cap_bytes", g_builtin.cache_cap_bytes)) {
            double gb = nb::cast<double>(attr("_DEFAULT_CACHE_GB"));
            hooks.cap_bytes = [gb] { return cache_cap_bytes(gb); };
        } else {
            hooks.cap_bytes = [] {
                nb::gil_scoped_acquire gil;
                return py_hook([] { return to_i64_saturating(attr("_cache_cap_bytes")()); });
            };
        }
        // A hook is set only for a replaced function, and each hook takes the GIL before calling
        // Python.
        if (!is_builtin("_du", g_builtin.du))
            hooks.du = [](const std::string& p) {
                nb::gil_scoped_acquire gil;
                return py_hook([&] { return to_i64_saturating(attr("_du")(fs_str(p))); });
            };
        if (!is_builtin("_in_use", g_builtin.in_use))
            hooks.in_use = [](const std::string& p, double idle) {
                nb::gil_scoped_acquire gil;
                return py_hook([&] { return nb::cast<bool>(nb::bool_(attr("_in_use")(fs_str(p), idle))); });
            };
        if (!is_builtin("_pid_alive", g_builtin.pid_alive))
            hooks.pid_alive = [](std::int64_t pid) {
                nb::gil_scoped_acquire gil;
                return py_hook([&] { return nb::cast<bool>(nb::bool_(attr("_pid_alive")(pid))); });
            };
    } catch (...) {
        return;  // housekeeping never fails the call
    }
    // The sweep runs without the GIL, and hooks take it back only when they call Python.
    nb::gil_scoped_release nogil;
    sweep(avatars, keep, cfg, hooks);
}

// ---- materialise -------------------------------------------------------------

// Threads of one process would share an unpack directory name (it carries
// the process id) and could remove each other's work: they take turns. The
// GIL is let go while waiting, since the thread inside may need it.
std::recursive_mutex g_materialise_turn;

nb::object materialise_now(nb::handle source_obj) {
    // The recursive mutex lets a re-entry from the same thread, for example through a Python hook
    // that calls _materialise, proceed without blocking on itself.
    std::unique_lock<std::recursive_mutex> turn(g_materialise_turn, std::defer_lock);
    {
        nb::gil_scoped_release nogil;
        turn.lock();
    }
    std::string source = fs_bytes_of(source_obj);
    MaterialiseHooks h;
    h.pid = static_cast<std::int64_t>(::getpid());
    // Each hook checks for replacement at the moment it is called, so a patch made during a
    // materialise takes effect at once.
    h.cache_root = [] {
        if (is_builtin("_cache_root", g_builtin.cache_root)) return cache_root();
        return py_hook([] { return fs_bytes_of(attr("_cache_root")()); });
    };
    // The built-in key is computed without the GIL. A replaced _content_key receives a
    // SimpleNamespace carrying st_size, st_mtime_ns and st_ino in place of a stat result.
    h.content_key = [](const std::string& src, const FileStat& st, const std::string& avatars) {
        if (is_builtin("_content_key", g_builtin.content_key)) {
            nb::gil_scoped_release nogil;
            return content_key(src, st, avatars);
        }
        return py_hook([&] {
            nb::object ns = nb::module_::import_("types").attr("SimpleNamespace")(
                nb::arg("st_size") = st.size, nb::arg("st_mtime_ns") = st.mtime_ns, nb::arg("st_ino") = st.ino);
            return nb::cast<std::string>(attr("_content_key")(fs_str(src), ns, fs_str(avatars)));
        });
    };
    // A replaced _hold's return value is ignored. Success is judged by whether the marker is
    // present afterwards.
    h.hold = [](const std::string& dest) {
        if (is_builtin("_hold", g_builtin.hold)) return hold_now(dest);
        py_hook([&] { attr("_hold")(fs_str(dest)); });
        return marker_present(dest);
    };
    h.sweep = [](const std::string& avatars, const std::string& keep) {
        if (is_builtin("_sweep", g_builtin.sweep)) return sweep_now(avatars, keep);
        py_hook([&] { attr("_sweep")(fs_str(avatars), fs_str(keep)); });
    };
    // materialise reads and sets the sweep flag through the module. An error from the truth test
    // (-1) counts as not swept.
    h.swept = [] { return PyObject_IsTrue(attr("_SWEPT").ptr()) == 1; };
    h.set_swept = [] { nb::setattr(nb::borrow(g_mod), "_SWEPT", nb::bool_(true)); };
    // unfold_imx is imported only when materialise asks for it, and every call to it runs as a
    // hook.
    h.load_unfold = [] {
        nb::object fn = py_hook([] { return nb::module_::import_("orvane._offline").attr("unfold_imx"); });
        return std::function<void(const std::string&, const std::string&)>(
            [fn](const std::string& file, const std::string& dir) {
                py_hook([&] { fn(fs_str(file), fs_str(dir)); });
            });
    };
    try {
        auto dest = guarded([&] { return materialise(source, h); });
        // When materialise returns no destination, the source object is returned as it was given.
        if (!dest) return nb::borrow(source_obj);
        return fs_str(*dest);
    } catch (const Refusal& r) {
        // kFailed maps to Failed and every other kind to InvalidAvatar. refuse receives the
        // refusal's cause as a Python error object.
        nb::object cls = errors_attr(r.kind == Refusal::kFailed ? "Failed" : "InvalidAvatar");
        nb::object err = errors_attr("refuse")(cls, r.what(), error_object(r.cause));
        raise_object(err);
    }
}

}  // namespace

void bind_cache(nb::module_& m) {
    // The module reference is kept for the life of the interpreter, since every lookup goes
    // through g_mod.
    g_mod = m.ptr();
    Py_INCREF(g_mod);

    // Fills only names that are still missing, so values set earlier by bind_settings are kept.
    // For example, 3600 becomes _EVICT_MIN_IDLE_S only when nothing set it before.
    auto set_default = [&](const char* name, nb::object value) {
        if (!nb::hasattr(m, name)) m.attr(name) = value;
    };
    set_default("_DEFAULT_CACHE_GB", nb::float_(kDefaultCacheGb));
    set_default("_EVICT_MIN_IDLE_S", nb::int_(3600));
    set_default("_TMP_RE", nb::module_::import_("re").attr("compile")(R"(^.+\.tmp\.(\d+)$)"));
    set_default("_HELD", nb::dict());
    set_default("_SWEPT", nb::bool_(false));
    // Only ImportError means fcntl is absent, and any other failure aborts the load.
    if (!nb::hasattr(m, "_fcntl")) {
        try {
            m.attr("_fcntl") = nb::module_::import_("fcntl");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            m.attr("_fcntl") = nb::none();
        }
    }

    m.def("_cache_root", [] { return fs_str(cache_root()); }, "The avatar cache root (ORVANE_CACHE_DIR, user-expanded).");
    m.def("_cache_cap_bytes",
          [] { return cache_cap_bytes(nb::cast<double>(attr("_DEFAULT_CACHE_GB"))); },
          "The cache's size cap in bytes (ORVANE_AVATAR_CACHE_GB).");
    m.def("_content_key",
          [](nb::handle source, nb::handle st, nb::handle avatars) {
              std::string src = fs_bytes_of(source), av = fs_bytes_of(avatars);
              FileStat fs;
              // Size and mtime saturate. st_ino must fit an unsigned 64-bit value, or the cast
              // raises.
              fs.size = to_i64_saturating(st.attr("st_size"));
              fs.mtime_ns = to_i64_saturating(st.attr("st_mtime_ns"));
              fs.ino = nb::cast<std::uint64_t>(st.attr("st_ino"));
              return guarded([&] {
                  std::string key;
                  {
                      nb::gil_scoped_release nogil;
                      key = content_key(src, fs, av);
                  }
                  return fs_str(key);
              });
          },
          nb::arg("source"), nb::arg("st"), nb::arg("avatars"), "The content key of an avatar file, through its memo.");
    // hold_now's result is discarded, so callers of _hold cannot tell a vanished entry from a held
    // one.
    m.def("_hold", [](nb::handle dest) { hold_now(fs_bytes_of(dest)); }, nb::arg("dest"),
          "Touch a cache entry and hold a shared lock on it for the life of the process.");
    m.def("_in_use",
          [](nb::handle entry, double idle_s) {
              std::string e = fs_bytes_of(entry);
              bool locks = locks_enabled();
              nb::gil_scoped_release nogil;
              return probe_in_use(e, idle_s, locks);
          },
          nb::arg("entry"), nb::arg("idle_s"), "Whether some process holds the cache entry.");
    m.def("_pid_alive",
          [](nb::handle pid) {
              // A pid too large for long long counts as not alive, so 2**70 returns False.
              int overflow = 0;
              long long v = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
              if (v == -1 && PyErr_Occurred()) throw nb::python_error();
              return overflow == 0 && pid_alive(v);
          },
          nb::arg("pid"), "Whether a process with that id runs on this machine.");
    m.def("_du",
          [](nb::handle path) {
              std::string p = fs_bytes_of(path);
              nb::gil_scoped_release nogil;
              return tree_size(p);
          },
          nb::arg("path"), "Size of a directory tree in bytes, links not followed.");
    m.def("_sweep", [](nb::handle avatars, nb::handle keep) { sweep_now(fs_bytes_of(avatars), fs_bytes_of(keep)); },
          nb::arg("avatars"), nb::arg("keep"), "Clear stale unpacks and evict idle entries above the cap.");
    m.def("_materialise", [](nb::handle source) { return materialise_now(source); }, nb::arg("source"),
          "The directory of an avatar: a directory as given, an avatar file unpacked once into the cache.");

    // Recorded after the defs, so the identity checks compare against these exact objects. The
    // extra references keep them alive even after the module attribute is replaced.
    g_builtin.cache_root = m.attr("_cache_root").ptr();
    g_builtin.cache_cap_bytes = m.attr("_cache_cap_bytes").ptr();
    g_builtin.content_key = m.attr("_content_key").ptr();
    g_builtin.hold = m.attr("_hold").ptr();
    g_builtin.in_use = m.attr("_in_use").ptr();
    g_builtin.pid_alive = m.attr("_pid_alive").ptr();
    g_builtin.du = m.attr("_du").ptr();
    g_builtin.sweep = m.attr("_sweep").ptr();
    for (PyObject* p : {g_builtin.cache_root, g_builtin.cache_cap_bytes, g_builtin.content_key, g_builtin.hold,
                        g_builtin.in_use, g_builtin.pid_alive, g_builtin.du, g_builtin.sweep})
        Py_INCREF(p);
}

}  // namespace orvane::local::py
