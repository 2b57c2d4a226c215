#include "bindings.h"

namespace orvane::unified::py {

void bind_dets(nanobind::module_& m) {}

}  // namespace orvane::unified::py
