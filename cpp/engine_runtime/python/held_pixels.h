#pragma once
// Pixels that Python objects own, held by the C++ core for as long as it
// needs them.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

namespace orvane::engine_runtime::py {

// Keeps `obj` alive for as long as the returned pointer or a copy of it
// lives; the last copy may be dropped on any thread.
std::shared_ptr<const void> hold(nanobind::handle obj);

// The bytes of a buffer-protocol object (a memoryview of a frame record, say),
// which must be `bytes` long and C-contiguous; `owner` keeps them alive.
const std::uint8_t* buffer_bytes(nanobind::handle obj, std::size_t bytes, std::shared_ptr<const void>& owner);

}  // namespace orvane::engine_runtime::py
