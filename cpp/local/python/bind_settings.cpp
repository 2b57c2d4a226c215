#include "bindings.h"

namespace orvane::local::py {

void bind_settings(nanobind::module_& m) {}

}  // namespace orvane::local::py
