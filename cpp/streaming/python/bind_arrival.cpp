#include "bindings.h"

namespace orvane::streaming::py {

void bind_arrival(nanobind::module_& m) {}

}  // namespace orvane::streaming::py
