#include "bindings.h"

namespace orvane::unified::py {

void bind_bspline(nanobind::module_& m) {}

}  // namespace orvane::unified::py
