#include "bindings.h"

namespace orvane::unified::py {

void bind_seeds(nanobind::module_& m) {}

}  // namespace orvane::unified::py
