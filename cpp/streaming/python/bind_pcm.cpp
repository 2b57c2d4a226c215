#include "bindings.h"

namespace orvane::streaming::py {

void bind_pcm(nanobind::module_& m) {}

}  // namespace orvane::streaming::py
