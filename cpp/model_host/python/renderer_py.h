#pragma once
// The Python `Renderer` and what other bindings of this module may use of it:
// the C++ renderer behind a Python object, and frame records as Python
// (index, read-only memoryview) pairs.
#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <vector>

#include "model_host/chain/renderer.h"

namespace orvane::model_host::py {

// The C++ renderer plus the chain and colour correction objects it was
// given, kept alive for as long as it runs on them.  `busy` refuses a second
// thread while one is rendering with the GIL released.
struct RendererBinding {
    nanobind::object chain;
    nanobind::object cc;
    std::unique_ptr<Renderer> core;
    std::atomic<bool> busy{false};
};

// The C++ renderer of a Python Renderer (TypeError for anything else).
Renderer& renderer_core(nanobind::handle renderer);

// One numpy array per chunk holds a reference to the chunk's pixels, so the
// views stay valid after later chunks and resets; a repeated image reuses the
// view object of the record before it.
nanobind::list records_to_python(const std::vector<FrameRecord>& recs);

}  // namespace orvane::model_host::py
