#include "bindings.h"

namespace orvane::local::py {

void bind_audio(nanobind::module_& m) {}

}  // namespace orvane::local::py
