#include "bindings.h"

namespace orvane::unified::py {

void bind_noise(nanobind::module_& m) {}

}  // namespace orvane::unified::py
