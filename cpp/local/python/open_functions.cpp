// open(): from the path of an avatar on this machine to an Avatar owning the
// engine that its engine id calls for, every failure of the way made into a
// public error.
#include "open_helpers.h"
#include "open_parts.h"

#include "local/render/engine_choice.h"

#include <string>

namespace orvane::local::py {

namespace {

namespace ec = engine_choice;

// The set is read from the module at each call, so a patched set is the one tested. Any Python
// container works with PySequence_Contains.
bool in_set(const char* set_name, nb::handle engine_id) {
    int r = PySequence_Contains(open_attr(set_name).ptr(), engine_id.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The path as the file system takes it (the interpreter's encoding of file
// names), for the existence test.
std::string fs_bytes(nb::handle path) {
    PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b) {
        // A path that cannot be encoded names nothing on this file system.
        PyErr_Clear();
        return std::string(1, '\0');
    }
    // keep owns b, so the buffer stays valid until it has been copied.
    nb::object keep = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

// The text as UTF-8, lone surrogates kept as their own (non-ASCII) bytes.
// Unlike the host's utf8_of (model_host/python/py_text.h), surrogate escapes
// are not turned back into file-name bytes: this text is matched as a service
// code, never opened.
std::string utf8_of(nb::handle text) {
    // surrogatepass encodes lone surrogates instead of raising, so any str passed step 2 can be
    // matched.
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::object keep = nb::steal(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

// Without a manifest the id is kNoManifestId, and otherwise resolve_engine decides. An OSError
// from read_manifest propagates to open_avatar's step 5.
nb::object engine_of_source(nb::object source) {
    nb::object read_manifest = import_from("orvane._imx_engine", "read_manifest");
    nb::object resolve_engine = import_from("orvane._imx_engine", "resolve_engine");
    nb::object manifest = read_manifest(source);
    if (manifest.is_none()) return to_str(ec::kNoManifestId);
    return resolve_engine(manifest);
}

// Reports true when orvane._core cannot be imported, and false only when its ENGINE_ONLY is
// truthy. A missing ENGINE_ONLY counts as false.
bool pellar1_runtime_present() {
    PyObject* core = PyImport_ImportModule("orvane._core");
    if (!core) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return true;  // the first-generation adapter reports the import error itself
    }
    nb::object mod = nb::steal(core);
    nb::object engine_only = nb::getattr(mod, "ENGINE_ONLY", nb::bool_(false));
    int truth = PyObject_IsTrue(engine_only.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

nb::object open_avatar(nb::object source) {
    // 1. A path-like object stands for its path.
    if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
        nb::hasattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr()))), "__fspath__")) {
        // PyOS_FSPath may return bytes, which step 2 then rejects with TypeError.
        PyObject* p = PyOS_FSPath(source.ptr());
        if (!p) throw nb::python_error();
        source = nb::steal(p);
    }
    // 2. Only text names an avatar here.
    if (!PyUnicode_Check(source.ptr())) {
        nb::object type_name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())))
                                   .attr("__name__");
        PyErr_SetObject(PyExc_TypeError, concat(to_str(ec::kTypePrefix), type_name).ptr());
        throw nb::python_error();
    }
    // 3.
    if (PyUnicode_GetLength(source.ptr()) == 0) raise_public("InvalidAvatar", ec::kEmptySource);
    // 4. Nothing there: a service avatar code, or simply missing.
    if (!ec::path_exists(fs_bytes(source))) {
        // Builds the message as source, then the first fixed part, then source again, then the
        // second part.
        if (ec::is_service_code(utf8_of(source))) {
            nb::object msg = concat(source, to_str(ec::kServiceCode1));
            msg = concat(msg, source);
            msg = concat(msg, to_str(ec::kServiceCode2));
            raise_public("NotSupported", msg);
        }
        raise_public("InvalidAvatar", concat(to_str(ec::kNoAvatarAt), source));
    }
    // 5. Only a file-system failure while reading the engine id means an unusable avatar.
    nb::object engine_id;
    try {
        // Looked up through the module, so a patched _engine_of applies. Any error other than
        // OSError propagates unchanged.
        engine_id = open_attr("_engine_of")(source);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_refused("InvalidAvatar", to_str(ec::kNotUsable), nb::borrow(e.value()));
    }
    // 6.
    if (in_set("_FIXTURE", engine_id)) {
        // The runtime check applies only to fixture ids. It is also looked up through the module,
        // so it can be replaced.
        const int present = PyObject_IsTrue(open_attr("_pellar1_runtime_present")().ptr());
        if (present < 0) throw nb::python_error();
        if (!present) raise_public("NotSupported", ec::kCannotRunHere);
    }
    // 7.
    return open_attr("_open_engine")(source, engine_id);
}

// The sets are tried in order, so an id present in two of them takes the first match. An id in
// none of them is NotSupported.
nb::object build_engine(nb::handle source, nb::handle engine_id) {
    if (in_set("_SESSION", engine_id)) return open_attr("_SessionEngine")(source);
    if (in_set("_FIXTURE", engine_id)) return open_attr("_FixtureEngine")(source);
    if (in_set("_LITERT", engine_id)) return import_from("orvane._ondrel2", "Ondrel2Engine")(source);
    if (in_set("_UNIFIED", engine_id)) return open_attr("_unified_engine")(source);
    raise_public("NotSupported", ec::kCannotRunHere);
}

nb::object open_engine(nb::object source, nb::object engine_id) {
    // These classes are imported before the build, so the failure can be classified by matching
    // against them.
    nb::object engine_unavailable = import_from("orvane._session", "EngineUnavailable");
    nb::object avatar_outdated = import_from("orvane._session", "AvatarOutdated");
    nb::object engine_failed = import_from("orvane._session", "EngineFailed");
    nb::object engine;
    try {
        engine = build_engine(source, engine_id);
    } catch (nb::python_error& e) {
        ec::BuildError t;
        t.avatar_error = e.matches(open_attr("AvatarError"));
        t.engine_unavailable = e.matches(engine_unavailable);
        t.avatar_outdated = e.matches(avatar_outdated);
        t.engine_failed = e.matches(engine_failed);
        t.os_error = e.matches(PyExc_OSError);
        nb::object v = nb::borrow(e.value());
        // build_error_action turns the flags into exactly one action.
        switch (ec::build_error_action(t)) {
            case ec::BuildAction::Reraise:
                // Reraise keeps the original exception and its traceback.
                throw;
            case ec::BuildAction::RefuseNotSupported:
                raise_refused("NotSupported", first_arg(v), detail_of(v));
            case ec::BuildAction::RaiseOutdated: {
                nb::object outdated = import_from("orvane._errors", "_Outdated");
                nb::object message = first_arg(v);
                // refuse's result is discarded. What is raised is _Outdated, built from the same
                // message and the error's code attribute, or None when it has none.
                open_attr("refuse")(open_attr("InvalidAvatar"), message, detail_of(v));
                raise_unchained(outdated(message, nb::getattr(v, "code", nb::none())));
            }
            case ec::BuildAction::RefuseFailed:
                raise_refused("Failed", first_arg(v), detail_of(v));
            case ec::BuildAction::RefuseCouldNotPrepare:
                raise_refused("Failed", to_str(ec::kCouldNotPrepare), v);
        }
        // Reached only if the action matched no case.
        throw;
    }
    // Avatar is looked up through the module and receives the built engine and its id.
    return open_attr("Avatar")(engine, engine_id);
}

nb::object unified_engine(nb::object source) {
    nb::object p2u_engine = import_from("orvane._p2u.engine", "P2UEngine");
    nb::object p2u_invalid = import_from("orvane._p2u.engine", "P2UInvalid");
    nb::object p2u_unavailable = import_from("orvane._p2u.engine", "P2UUnavailable");
    // _materialise turns the source into a directory before P2UEngine sees it.
    nb::object bundle = open_attr("_materialise")(source);
    try {
        return p2u_engine(bundle);
    } catch (nb::python_error& e) {
        const bool unavailable = e.matches(p2u_unavailable);
        if (!unavailable && !e.matches(p2u_invalid)) throw;
        nb::object v = nb::borrow(e.value());
        // The cause, when there is one, is preferred as the explanation, and its repr becomes the
        // detail. Unavailable maps to NotSupported, invalid to InvalidAvatar, and other errors
        // propagate.
        PyObject* cause = PyException_GetCause(v.ptr());
        nb::object explained = cause ? nb::steal(cause) : v;
        if (explained.is_none()) explained = v;
        raise_refused(unavailable ? "NotSupported" : "InvalidAvatar", nb::str(first_arg(v)),
                      nb::repr(explained));
    }
}

}  // namespace

void bind_open_functions(nb::module_& m) {
    m.def("_engine_of", &engine_of_source, nb::arg("source").none(),
          "The engine id of the avatar at `source` (\"pellar1\" when it has no manifest).");
    m.def("_pellar1_runtime_present", &pellar1_runtime_present,
          "False only when the native runtime declares itself built without the "
          "first-generation engine.");
    // None is accepted by the binding, but open_avatar rejects it at step 2 with TypeError.
    m.def("open", &open_avatar, nb::arg("source").none(),
          nb::sig("def open(source: str | os.PathLike[str]) -> Avatar"),
          "Open the avatar file at `source`, on this machine, for rendering.\n\n"
          "The avatar runs in this process; nothing is sent anywhere to make a frame.\n\n"
          "Raises InvalidAvatar when the avatar cannot be found or is not usable, "
          "NotSupported when it cannot run on this machine, and Failed when something "
          "else went wrong.");
    m.def("_unified_engine", &unified_engine, nb::arg("source").none(),
          "The unified engine on the avatar's unpacked directory.");
    m.def("_open_engine", &open_engine, nb::arg("source").none(), nb::arg("engine_id").none(),
          "Build the engine for `engine_id` and wrap it in an Avatar.");
}

}  // namespace orvane::local::py
