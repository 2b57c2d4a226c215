#include "bindings.h"

namespace orvane::unified::py {

void bind_enc(nanobind::module_& m) {}

}  // namespace orvane::unified::py
