#pragma once
// Each concern of the engine runtime's core binds its own names.
#include <nanobind/nanobind.h>

namespace orvane::engine_runtime::py {

void bind_tick_pictures(nanobind::module_& m);  // a stream's pictures in tick order, composed

}  // namespace orvane::engine_runtime::py
