#include "bindings.h"

namespace orvane::unified::py {

void bind_tau(nanobind::module_& m) {}

}  // namespace orvane::unified::py
