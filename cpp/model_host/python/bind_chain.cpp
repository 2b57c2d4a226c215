#include "bindings.h"

namespace orvane::model_host::py {

void bind_chain(nanobind::module_& m) {}

}  // namespace orvane::model_host::py
