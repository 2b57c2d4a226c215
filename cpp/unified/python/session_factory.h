#pragma once
// The one place where the unified renderer opens an ONNX graph.
#include <nanobind/nanobind.h>

namespace orvane::unified::py {

// A new session with the module's fixed options and `threads` intra-op threads
// (anything int() takes).  Errors of ONNX Runtime pass through unchanged.
nanobind::object ort_session(nanobind::handle path, nanobind::handle threads);

// The same through the module's current `ort_session` attribute, so that a
// caller sees what Python code sees under that name.
nanobind::object module_ort_session(nanobind::handle path, nanobind::handle threads);

}  // namespace orvane::unified::py
