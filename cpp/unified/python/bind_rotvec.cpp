#include "bindings.h"

namespace orvane::unified::py {

void bind_rotvec(nanobind::module_& m) {}

}  // namespace orvane::unified::py
