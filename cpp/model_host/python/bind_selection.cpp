// Model choice: the int8-decoder variant gates, the shared-encoder search
// with its base-verification policy, and load_bundle. The policy module is
// plain Python imported by name when this module loads; the selection core
// reaches it through SharedEncPolicy. Names that tests and embedding programs
// replace (_SED, _select_q8gd, litert_runtime_version) are looked up on the
// module object at each use.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/ndarray.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include "bindings.h"
#include "model_host/bundle/bundle_loading.h"
#include "model_host/bundle/q8_variant.h"
#include "model_host/bundle/shared_encoder.h"
#include "model_host/bundle/typed_error.h"
#include "py_text.h"
#include "selection_api.h"
#include "staged_list.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

// The module object, for look-ups at each use; it lives as long as the
// process, so the reference is kept on purpose.
PyObject* g_module = nullptr;

nb::object module_attr(const char* name) { return nb::borrow(g_module).attr(name); }

// A Python error raised inside a hook: an ordinary error becomes a
// TypedError the selection can report; an interrupt or exit request must pass
// untouched and is carried as ForeignAbort.
[[noreturn]] void rethrow_hook_error(nb::python_error& e) {
    if (e.matches(PyExc_Exception)) {
        std::string type = nb::cast<std::string>(nb::handle(e.type()).attr("__name__"));
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        throw TypedError(std::move(type), text);
    }
    throw ForeignAbort{std::current_exception()};
}

nb::object json_to_py(const nlohmann::json& v) {
    return nb::module_::import_("json").attr("loads")(nb::str(v.dump().c_str()));
}

nlohmann::json py_to_json(nb::handle v) {
    nb::object text = nb::module_::import_("json").attr("dumps")(v);
    return nlohmann::json::parse(nb::cast<std::string>(text));
}

std::optional<std::string> opt_text(nb::handle v) {
    if (v.is_none()) return std::nullopt;
    return utf8_of(nb::str(v));
}

// Path texts go through the file-system encoding both ways.
std::string path_text(nb::handle v) { return path_of(v).string(); }

nb::object py_path(const std::optional<std::string>& v) {
    if (!v) return nb::none();
    return fs_str(*v);
}

nb::object py_opt(const std::optional<std::string>& v) {
    if (!v) return nb::none();
    return str_of_utf8(*v);
}

// The policy module as the selection core sees it. Errors of
// dependency_store_dirs, store_candidates and verify_base pass through the
// search unchanged; base_sha256_of errors count as "declares nothing".
class PyPolicy final : public SharedEncPolicy {
public:
    explicit PyPolicy(nb::object mod) : mod_(std::move(mod)) {}

    std::string shared_enc_id_repr() override {
        nb::gil_scoped_acquire gil;
        return utf8_of(nb::repr(mod_.attr("SHARED_ENC_ID")));
    }

    std::optional<std::string> base_sha256_of(const nlohmann::json& deps) override {
        nb::gil_scoped_acquire gil;
        try {
            nb::object r = mod_.attr("base_sha256_of")(json_to_py(deps));
            if (r.is_none()) return std::nullopt;
            if (!nb::isinstance<nb::str>(r))
                throw TypedError("TypeError", "base_sha256_of returned a non-text value");
            return utf8_of(r);
        } catch (nb::python_error& e) {
            rethrow_hook_error(e);
        }
    }

    void store_candidates(const std::string& want, const std::function<bool(const std::string&)>& visit) override {
        nb::gil_scoped_acquire gil;
        nb::object dirs = mod_.attr("dependency_store_dirs")();
        nb::object cands = mod_.attr("store_candidates")(str_of_utf8(want), dirs);
        for (nb::handle c : nb::iter(cands)) {
            if (visit(path_text(c))) return;
        }
    }

    bool verify_base(const std::string& path, const std::string& want) override {
        nb::gil_scoped_acquire gil;
        return nb::cast<bool>(nb::bool_(mod_.attr("verify_base")(fs_str(path), str_of_utf8(want))));
    }

private:
    nb::object mod_;
};

std::unique_ptr<SharedEncPolicy> current_policy() {
    nb::object sed = module_attr("_SED");
    if (sed.is_none()) return nullptr;
    return std::make_unique<PyPolicy>(sed);
}

// Staged files are listed in the module's _STAGED.
BundleIO selection_io() { return default_bundle_io(staged_list()); }

Q8Choice select_q8gd_py(const std::string& bundle, const std::string& cpuinfo) {
    RuntimeVersionFn running = []() -> std::optional<std::string> {
        nb::gil_scoped_acquire gil;
        try {
            return opt_text(module_attr("litert_runtime_version")());
        } catch (nb::python_error& e) {
            rethrow_hook_error(e);
        }
    };
    try {
        nb::gil_scoped_release nogil;
        return select_q8gd(bundle, cpuinfo, running);
    } catch (const ForeignAbort& a) {
        std::rethrow_exception(a.inner);
    }
}

nb::object canon_array(std::vector<float>&& canon) {
    auto* owned = new std::vector<float>(std::move(canon));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    size_t shape[1] = {owned->size()};
    nb::ndarray<nb::numpy, float, nb::ndim<1>> arr(owned->data(), 1, shape, owner);
    return nb::cast(arr, nb::rv_policy::reference);
}

// The exit of a refused bundle. The FATAL line rides along as a note, so that
// a caller loading bundles in its own process can say why; the exit status
// stays the SystemExit's code.
[[noreturn]] void exit_with(int status, const std::string& line) {
    nb::object exc = nb::handle(PyExc_SystemExit)(nb::int_(status));
    exc.attr("add_note")(str_of_utf8(line));
    PyErr_SetObject(PyExc_SystemExit, exc.ptr());
    throw nb::python_error();
}

}  // namespace

ModuleSelection module_selection() {
    ModuleSelection sel;
    sel.policy = current_policy();
    sel.hooks.io = selection_io();
    sel.hooks.policy = sel.policy.get();
    sel.hooks.policy_why = utf8_of(nb::str(module_attr("_SED_WHY")));
    sel.hooks.select_q8gd = [](const std::string& b) {
        nb::gil_scoped_acquire gil;
        nb::tuple t = nb::cast<nb::tuple>(module_attr("_select_q8gd")(fs_str(b)));
        return Q8Choice{t[0].is_none() ? std::nullopt : std::optional<std::string>(path_text(t[0])),
                        utf8_of(nb::str(t[1]))};
    };
    return sel;
}

nb::tuple load_bundle_py(nb::handle bundle_arg, nb::handle engine_arg) {
    const std::string bundle = path_text(bundle_arg);
    std::optional<std::string> engine;
    if (!engine_arg.is_none()) engine = path_text(engine_arg);
    ModuleSelection sel = module_selection();
    const SelectionHooks& hooks = sel.hooks;

    LoadedBundle loaded;
    try {
        // Members are read and staged without the GIL; the hooks take it
        // back for the Python they call.
        nb::gil_scoped_release nogil;
        loaded = load_bundle(bundle, engine, hooks);
    } catch (const BundleRefused& r) {
        exit_with(r.status, r.what());
    } catch (const ForeignAbort& a) {
        std::rethrow_exception(a.inner);
    }
    nb::list paths;
    for (const auto& p : loaded.paths) paths.append(fs_str(p));
    return nb::make_tuple(paths, str_of_utf8(loaded.name), canon_array(std::move(loaded.canon)));
}

namespace {

// The directory that holds the host module's package sources: beside the
// host in an installed package, python/orvane/_ondrel2 in a development tree
// whose compiled modules live in a separate build directory.
nb::object host_dir() {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object pkg = modules.attr("get")("orvane._ondrel2");
    if (!pkg.is_none() && nb::hasattr(pkg, "__file__") && !pkg.attr("__file__").is_none())
        return os_path.attr("dirname")(pkg.attr("__file__"));
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&host_dir), &info) != 0 && info.dli_fname != nullptr)
        return os_path.attr("dirname")(fs_str(info.dli_fname));
    return nb::module_::import_("os").attr("getcwd")();
}

// Imports the policy module once, first with the repository's tools
// directory, then with the host's own directory at the front of sys.path.
void bind_policy(nb::module_& m) {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object sys_path = nb::module_::import_("sys").attr("path");
    nb::object importlib = nb::module_::import_("importlib");
    m.attr("_SED") = nb::none();
    m.attr("_SED_WHY") = "";
    nb::object own = host_dir();
    nb::object tools =
        os_path.attr("normpath")(os_path.attr("abspath")(os_path.attr("join")(own, "..", "..", "..", "tools")));
    nb::object here = os_path.attr("abspath")(own);
    for (nb::object dir : {tools, here}) {
        if (!nb::cast<bool>(sys_path.attr("__contains__")(dir))) sys_path.attr("insert")(0, dir);
        try {
            m.attr("_SED") = importlib.attr("import_module")("shared_enc_dep");
            m.attr("_SED_WHY") = dir;
            return;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            m.attr("_SED_WHY") = nb::str(e.value());
            m.attr("_SED") = nb::none();
        }
    }
}

void translate_typed(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const TypedError& e) {
        nb::object builtins = nb::module_::import_("builtins");
        PyObject* type = PyExc_RuntimeError;
        if (nb::hasattr(builtins, e.type.c_str())) {
            nb::object t = builtins.attr(e.type.c_str());
            if (PyExceptionClass_Check(t.ptr())) type = t.ptr();
        }
        PyErr_SetString(type, e.what());
    } catch (const ForeignAbort& a) {
        try {
            std::rethrow_exception(a.inner);
        } catch (nb::python_error& e) {
            e.restore();
        }
    }
}

}  // namespace

void bind_selection(nb::module_& m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    nb::register_exception_translator(translate_typed);

    m.attr("COMBINED_MEMBER") = COMBINED_MEMBER;
    m.attr("Q8GD_MEMBER") = Q8GD_MEMBER;
    m.attr("Q8GD_HEADER_KEY") = Q8GD_HEADER_KEY;
    m.attr("Q8GD_ENV") = Q8GD_ENV;
    m.attr("Q8GD_LOG") = Q8GD_LOG;
    m.attr("INT8_DOT_FLAGS") = nb::make_tuple(INT8_DOT_FLAGS[0], INT8_DOT_FLAGS[1]);

    m.def(
        "int8_dot_isa",
        [](nb::handle cpuinfo) {
            const auto path = path_of(cpuinfo);
            std::optional<std::string> isa;
            {
                nb::gil_scoped_release nogil;
                isa = int8_dot_isa(path);
            }
            return py_opt(isa);
        },
        nb::arg("cpuinfo") = DEFAULT_CPUINFO,
        "The first int8 dot-product flag of the processor (avx512_vnni, avx_vnni), or None.");

    m.def(
        "_q8gd_bound",
        [](nb::handle manifest) {
            Q8Bound b = q8gd_bound(manifest.is_none() ? nlohmann::json(nullptr) : py_to_json(manifest));
            return nb::make_tuple(b.digest.is_null() ? nb::none() : json_to_py(b.digest), str_of_utf8(b.reason));
        },
        nb::arg("manifest").none());

    m.def(
        "litert_runtime_version",
        []() -> nb::object {
            try {
                return nb::module_::import_("importlib.metadata").attr("version")("ai-edge-litert");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return nb::none();
            }
        },
        "The installed ai-edge-litert version, read from package metadata at each call; None when unreadable.");

    m.def(
        "_q8gd_runtime_ok",
        [](nb::handle manifest, nb::handle running) {
            GateResult g =
                q8gd_runtime_ok(manifest.is_none() ? nlohmann::json(nullptr) : py_to_json(manifest), opt_text(running));
            return nb::make_tuple(g.ok, str_of_utf8(g.reason));
        },
        nb::arg("manifest").none(), nb::arg("running").none());

    m.def(
        "_select_q8gd",
        [](nb::handle bundle, nb::handle cpuinfo) {
            Q8Choice c = select_q8gd_py(path_text(bundle), path_text(cpuinfo));
            return nb::make_tuple(py_path(c.path), str_of_utf8(c.report));
        },
        nb::arg("bundle"), nb::arg("cpuinfo") = DEFAULT_CPUINFO,
        "(variant path or None, report) for serving the int8-decoder variant of the combined model.");

    bind_policy(m);

    m.def(
        "_declared_base_sha",
        [](nb::handle bundle) {
            std::unique_ptr<SharedEncPolicy> policy = current_policy();
            const std::string b = path_text(bundle);
            std::optional<std::string> sha;
            try {
                nb::gil_scoped_release nogil;
                sha = declared_base_sha(b, policy.get(), selection_io());
            } catch (const ForeignAbort& a) {
                std::rethrow_exception(a.inner);
            }
            return py_opt(sha);
        },
        nb::arg("bundle"));

    m.def(
        "_resolve_shared_enc",
        [](nb::handle bundle, nb::handle engine, nb::handle want_sha) {
            std::unique_ptr<SharedEncPolicy> policy = current_policy();
            if (!policy) throw std::runtime_error("the base-verification policy shared_enc_dep is not available");
            const std::string b = path_text(bundle);
            const std::optional<std::string> e =
                engine.is_none() ? std::nullopt : std::optional<std::string>(path_text(engine));
            const std::optional<std::string> want = opt_text(want_sha);
            EncResolution r;
            {
                nb::gil_scoped_release nogil;
                r = resolve_shared_enc(b, e, want, *policy, selection_io());
            }
            return nb::make_tuple(py_path(r.path), str_of_utf8(r.how));
        },
        nb::arg("bundle"), nb::arg("engine").none(), nb::arg("want_sha").none() = nb::none(),
        "(shared encoder path, how) or (None, why).");

    m.def("load_bundle", &load_bundle_py, nb::arg("bundle"), nb::arg("engine").none() = nb::none(),
          "(model paths, model name, canonical latent) of the bundle; a bundle that cannot be served ends the "
          "process with status 3 after one FATAL log line.");
}

}  // namespace orvane::model_host::py
