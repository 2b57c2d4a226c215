/*
 * Binds the render clock, the Avatar type and the open functions, in that order.
 */
#include "bindings.h"
#include "open_parts.h"

namespace orvane::local::py {

void bind_avatar(nanobind::module_& m) {
    bind_render_clock(m);
    bind_avatar_object(m);
    bind_open_functions(m);
}

}  // namespace orvane::local::py
