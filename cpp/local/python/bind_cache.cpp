#include "bindings.h"

namespace orvane::local::py {

void bind_cache(nanobind::module_& m) {}

}  // namespace orvane::local::py
