#include "bindings.h"

namespace orvane::unified::py {

void bind_path_delta(nanobind::module_& m) {}

}  // namespace orvane::unified::py
