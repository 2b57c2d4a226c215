#include "bindings.h"

namespace orvane::streaming::py {

void bind_clock(nanobind::module_& m) {}

}  // namespace orvane::streaming::py
