#include "bindings.h"

namespace orvane::streaming::py {

void bind_ticks(nanobind::module_& m) {}

}  // namespace orvane::streaming::py
