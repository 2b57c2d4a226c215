#include "bindings.h"

namespace orvane::unified::py {

void bind_trunk(nanobind::module_& m) {}

}  // namespace orvane::unified::py
