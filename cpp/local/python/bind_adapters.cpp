#include "bindings.h"

namespace orvane::local::py {

void bind_adapters(nanobind::module_& m) {}

}  // namespace orvane::local::py
