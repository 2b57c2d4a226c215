#include "bindings.h"

namespace orvane::unified::py {

void bind_pack(nanobind::module_& m) {}

}  // namespace orvane::unified::py
