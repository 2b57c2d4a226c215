#include "bindings.h"

namespace orvane::unified::py {

void bind_feature_funcs(nanobind::module_& m) {}

}  // namespace orvane::unified::py
