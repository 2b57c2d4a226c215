#include "bindings.h"

namespace orvane::model_host::py {

void bind_staging(nanobind::module_& m) {}

}  // namespace orvane::model_host::py
