#include "bindings.h"

namespace orvane::unified::py {

void bind_compose(nanobind::module_& m) {}

}  // namespace orvane::unified::py
