#include "bindings.h"

namespace orvane::unified::py {

void bind_retr(nanobind::module_& m) {}

}  // namespace orvane::unified::py
