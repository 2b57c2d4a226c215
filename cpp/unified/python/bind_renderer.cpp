#include "bindings.h"

namespace orvane::unified::py {

void bind_renderer(nanobind::module_& m) {}

}  // namespace orvane::unified::py
