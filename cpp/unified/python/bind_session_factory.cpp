/*
 * Builds ONNX Runtime inference sessions restricted to the CPU provider, with fixed thread,
 * optimisation, spinning and logging settings. The module is imported only when a session is
 * requested.
 */
#include "bindings.h"
#include "session_factory.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

nb::object ort_session(nb::handle path, nb::handle threads) {
    // ONNX Runtime is loaded by the first session, never with the module.
    nb::module_ ort = nb::module_::import_("onnxruntime");
    nb::object so = ort.attr("SessionOptions")();
    // threads passes through Python's int(), so a float is truncated and a numeric string is
    // parsed.
    so.attr("intra_op_num_threads") = nb::module_::import_("builtins").attr("int")(threads);
    so.attr("inter_op_num_threads") = 1;
    so.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    // Intra-op workers sleep instead of busy-waiting between runs.
    so.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    so.attr("log_severity_level") = 3;
    nb::list providers;
    providers.append("CPUExecutionProvider");
    return ort.attr("InferenceSession")(path, "sess_options"_a = so, "providers"_a = providers);
}

// Looks up ort_session on a Python module at each call, so whatever that module holds under the
// name is what runs.
nb::object module_ort_session(nb::handle path, nb::handle threads) {
    return nb::module_::import_("orvane._p2u.host").attr("ort_session")(path, threads);
}

void bind_session_factory(nb::module_& m) {
    m.def("ort_session", [](nb::object path, nb::object threads) { return ort_session(path, threads); },
          "path"_a, nb::arg("threads").none() = 1,
          "A new ONNX Runtime session on the graph file `path`: CPU only, `threads` intra-op threads, "
          "one inter-op thread, full graph optimisation, no spinning, error-level logging.");
}

}  // namespace orvane::unified::py
