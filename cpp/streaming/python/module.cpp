/*
 * Defines the _avatar_core extension module and registers each concern's bindings on it.
 */
#include "bindings.h"

namespace nb = nanobind;
using namespace orvane::streaming::py;

NB_MODULE(_avatar_core, m) {
    m.doc() = "Core of the asyncio streaming runtime";
    bind_pcm(m);
    bind_ticks(m);
    bind_arrival(m);
    bind_clock(m);
    bind_sync(m);
    bind_picture(m);
}
