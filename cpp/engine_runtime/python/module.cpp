/*
 * Creates Python module _engine_runtime with a doc string, then calls bind_tick_pictures on it.
 */
#include "bindings.h"

using namespace orvane::engine_runtime::py;

NB_MODULE(_engine_runtime, m) {
    m.doc() = "Pictures of the engine runtime: tick bookkeeping and composition";
    bind_tick_pictures(m);
}
