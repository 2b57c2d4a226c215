#include "bindings.h"

namespace orvane::unified::py {

void bind_constants(nanobind::module_& m) {}

}  // namespace orvane::unified::py
