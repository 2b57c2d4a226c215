#include "bindings.h"

namespace orvane::model_host::py {

void bind_cpu(nanobind::module_& m) {}

}  // namespace orvane::model_host::py
