#include "bindings.h"

namespace orvane::unified::py {

void bind_xcal(nanobind::module_& m) {}

}  // namespace orvane::unified::py
