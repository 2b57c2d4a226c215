#pragma once
// What other bindings of the model host use of the model choice. Start-up
// code can call the Python-level entry (refusal = SystemExit(3) raised as
// nanobind::python_error after the FATAL line) or drive the C++ core itself
// with the hooks of this module.
#include <nanobind/nanobind.h>

#include <memory>

#include "model_host/bundle/bundle_loading.h"

namespace orvane::model_host::py {

// load_bundle(bundle, engine) as the module exposes it: (list of paths,
// model name, float32 array of 74,880). Raises SystemExit(3) on a refusal.
// Call with the GIL held.
nanobind::tuple load_bundle_py(nanobind::handle bundle, nanobind::handle engine);

// The hooks load_bundle runs with in this module: the bundle reader, staging
// listed in _STAGED, the log writer, the module's _select_q8gd and the
// policy module _SED (read now). `policy` owns what hooks.policy points to.
// Calls into Python take the GIL themselves, so the core may run without it.
struct ModuleSelection {
    SelectionHooks hooks;
    std::unique_ptr<SharedEncPolicy> policy;
};
ModuleSelection module_selection();

}  // namespace orvane::model_host::py
