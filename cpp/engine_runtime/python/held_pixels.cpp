/*
 * Keeps Python objects alive from C++ through shared_ptr owners whose deleters take the
 * interpreter lock before releasing. hold keeps a reference to the object, and buffer_bytes keeps
 * a buffer view whose length it checks. Both deleters do nothing once Py_IsInitialized reports
 * false, so an owner dropped after finalisation makes no Python call.
 */
#include "held_pixels.h"

#include <string>

namespace nb = nanobind;

namespace orvane::engine_runtime::py {

namespace {

void release(PyObject* p) {
    if (!Py_IsInitialized()) return;  // at interpreter exit the object is gone with it
    nb::gil_scoped_acquire gil;
    Py_DECREF(p);
}

struct HeldBuffer {
    Py_buffer view{};
    ~HeldBuffer() {
        if (!Py_IsInitialized()) return;
        nb::gil_scoped_acquire gil;
        PyBuffer_Release(&view);
    }
};

}  // namespace

std::shared_ptr<const void> hold(nb::handle obj) {
    // The reference taken here is the one the deleter gives back.
    obj.inc_ref();
    return std::shared_ptr<const void>(obj.ptr(), [](const void* p) { release(static_cast<PyObject*>(const_cast<void*>(p))); });
}

const std::uint8_t* buffer_bytes(nb::handle obj, std::size_t bytes, std::shared_ptr<const void>& owner) {
    auto held = std::make_shared<HeldBuffer>();
    // Only a C-contiguous buffer is accepted. On refusal the exporter's Python error is set, and
    // nb::python_error carries it.
    if (PyObject_GetBuffer(obj.ptr(), &held->view, PyBUF_C_CONTIGUOUS) != 0) {
        held->view.obj = nullptr;  // nothing to release
        throw nb::python_error();
    }
    // On a length mismatch, held is destroyed while the exception unwinds, which releases the
    // view.
    if (static_cast<std::size_t>(held->view.len) != bytes)
        throw nb::value_error(("a picture of " + std::to_string(held->view.len) + " bytes, expected " +
                               std::to_string(bytes))
                                  .c_str());
    // owner is assigned only on success, so the caller's owner is untouched when this throws.
    owner = held;
    return static_cast<const std::uint8_t*>(held->view.buf);
}

}  // namespace orvane::engine_runtime::py
