/*
 * Defines the _open module; bind_settings runs first, so bind_cache's defaults skip names it
 * already set.
 */
#include "bindings.h"
#include "common/python/module_init.h"

namespace nb = nanobind;
using namespace orvane::local::py;

ORVANE_NB_MODULE(_open, m) {
    m.doc() = "Local rendering: open an avatar and render speech to frames";
    bind_settings(m);
    bind_cache(m);
    bind_audio(m);
    bind_adapters(m);
    bind_avatar(m);
}
