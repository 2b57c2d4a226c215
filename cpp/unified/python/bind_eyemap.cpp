#include "bindings.h"

namespace orvane::unified::py {

void bind_eyemap(nanobind::module_& m) {}

}  // namespace orvane::unified::py
