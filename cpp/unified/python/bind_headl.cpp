#include "bindings.h"

namespace orvane::unified::py {

void bind_headl(nanobind::module_& m) {}

}  // namespace orvane::unified::py
