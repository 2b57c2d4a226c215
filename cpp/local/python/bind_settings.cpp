// Module load: the standard modules and typing names the module uses, the
// package's public errors, the logger, the settings and the process-wide
// state of the avatar cache, in the order the module's functions expect them.
#include "bindings.h"
#include "open_helpers.h"

#include "common/env.h"
#include "common/python/os_text.h"
#include "local/render/engine_choice.h"
#include "local/render/settings.h"

namespace orvane::local::py {

namespace {

nb::object frozen_set(auto const& ids) {
    nb::list items;
    for (auto id : ids) items.append(to_str(id));
    return nb::steal(PyFrozenSet_New(items.ptr()));
}

// The environment variable as the interpreter would show it (file-system
// decoding), for the error message.
nb::object env_text_repr(const std::string& text) { return nb::repr(fs_str(text)); }

}  // namespace

void bind_settings(nb::module_& m) {
    using namespace settings;

    for (const char* name : {"builtins", "logging", "os", "re", "subprocess", "time"})
        m.attr(name) = nb::module_::import_(name);
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Iterator") = typing.attr("Iterator");
    m.attr("NamedTuple") = typing.attr("NamedTuple");

    // A missing error module, or one that lacks a name, fails the load.
    nb::module_ errors = nb::module_::import_("orvane._errors");
    for (const char* name : {"AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"})
        m.attr(name) = import_from("orvane._errors", name);
    (void) errors;

    // No handler and no level: the application's logging configuration decides.
    m.attr("_log") = m.attr("logging").attr("getLogger")("orvane");

    m.attr("_SAMPLE_RATE") = nb::int_(kSampleRate);
    m.attr("_CODE") = m.attr("re").attr("compile")(kServiceCodePattern);
    m.attr("_SESSION") = frozen_set(engine_choice::kSessionIds);
    m.attr("_FIXTURE") = frozen_set(engine_choice::kFixtureIds);
    m.attr("_LITERT") = frozen_set(engine_choice::kLitertIds);
    m.attr("_UNIFIED") = frozen_set(engine_choice::kUnifiedIds);

    const Quiet quiet = quiet_seconds(env_get(kQuietEnv));
    if (quiet.status == QuietStatus::NotANumber) {
        nb::object msg = concat(to_str("could not convert string to float: "), env_text_repr(quiet.text));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    if (quiet.status == QuietStatus::NotFinite) {
        nb::object msg = concat(to_str("ORVANE_RENDER_QUIET must be a finite number of seconds; got "),
                                env_text_repr(quiet.text));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    m.attr("_QUIET") = nb::float_(quiet.seconds);

    m.attr("_SHORT_FRAC") = nb::float_(kShortFrac);
    m.attr("_DEFAULT_CACHE_GB") = nb::float_(kDefaultCacheGb);
    m.attr("_EVICT_MIN_IDLE_S") = nb::int_(kEvictMinIdleS);
    m.attr("_TMP_RE") = m.attr("re").attr("compile")(kTmpPattern);
    m.attr("_HELD") = nb::dict();
    m.attr("_SWEPT") = nb::bool_(false);

    // Without file locks the avatar cache falls back to its idle-age rule.
    PyObject* fcntl = PyImport_ImportModule("fcntl");
    if (fcntl) {
        m.attr("_fcntl") = nb::steal(fcntl);
    } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        m.attr("_fcntl") = nb::none();
    } else {
        throw nb::python_error();
    }
}

}  // namespace orvane::local::py
