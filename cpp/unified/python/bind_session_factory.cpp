#include "bindings.h"

namespace orvane::unified::py {

void bind_session_factory(nanobind::module_& m) {}

}  // namespace orvane::unified::py
