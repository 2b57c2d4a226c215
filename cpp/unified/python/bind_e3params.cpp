#include "bindings.h"

namespace orvane::unified::py {

void bind_e3params(nanobind::module_& m) {}

}  // namespace orvane::unified::py
