#include "bindings.h"

namespace orvane::local::py {

void bind_avatar(nanobind::module_& m) {}

}  // namespace orvane::local::py
