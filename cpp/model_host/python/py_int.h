#pragma once
// Python integers as the core's counts, shared by the model host's bindings.
#include <nanobind/nanobind.h>

#include <cstdint>

namespace orvane::model_host::py {

// int(value), saturated to the int64 range: a count beyond it means "all" (or
// "none" for a negative one), never an overflow error.
std::int64_t as_int64(nanobind::handle value);

}  // namespace orvane::model_host::py
