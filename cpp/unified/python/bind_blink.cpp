#include "bindings.h"

namespace orvane::unified::py {

void bind_blink(nanobind::module_& m) {}

}  // namespace orvane::unified::py
