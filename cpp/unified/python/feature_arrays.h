#pragma once
// The module-level feature functions on numpy arrays, for the encoder's own use.
#include <nanobind/nanobind.h>

namespace orvane::unified::py {

// zscore_native(buf): a new float32 array of buf's shape.
nanobind::object zscore_array(nanobind::handle buf);

}  // namespace orvane::unified::py
