#include "bindings.h"

namespace orvane::unified::py {

void bind_identity(nanobind::module_& m) {}

}  // namespace orvane::unified::py
