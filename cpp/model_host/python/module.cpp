/*
 * Builds the extension module by calling each group's bind function on it, in this fixed order.
 */
#include "bindings.h"

namespace nb = nanobind;
using namespace orvane::model_host::py;

NB_MODULE(_model_host, m) {
    m.doc() = "Model host: serves one avatar bundle over standard streams";
    bind_std_streams(m);
    bind_bundle(m);
    bind_staging(m);
    bind_cpu(m);
    bind_selection(m);
    bind_kernels(m);
    bind_chain(m);
    bind_renderer(m);
    bind_stream_functions(m);
    bind_host(m);
}
