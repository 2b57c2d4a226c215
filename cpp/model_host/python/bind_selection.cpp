#include "bindings.h"

namespace orvane::model_host::py {

void bind_selection(nanobind::module_& m) {}

}  // namespace orvane::model_host::py
