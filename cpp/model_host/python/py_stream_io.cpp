/*
 * Carries protocol bytes over Python stream objects. Reads return None at end of stream or on a
 * short read. Writes loop through write_all until a raw stream has taken every byte. A frame
 * record is a four-byte index followed by the pixels. PyStreamProtocolIo takes the GIL in each
 * method, holds the last read's buffer until the next read, and copies unaligned reads into
 * float-aligned storage.
 */
#include "py_stream_io.h"

#include <nanobind/ndarray.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "model_host/host/protocol.h"

namespace nb = nanobind;

namespace orvane::model_host::py {

// An empty (falsy) result and a result shorter than n both give None; the length comparison is
// done in Python, so n may be any integer object.
nb::object read_exact_from(nb::handle stream, nb::handle n) {
    nb::object b = stream.attr("read")(n);
    const int truthy = PyObject_IsTrue(b.ptr());
    if (truthy < 0) throw nb::python_error();
    if (!truthy) return nb::none();
    nb::object len = nb::steal(PyLong_FromSsize_t(PyObject_Size(b.ptr())));
    if (PyErr_Occurred()) throw nb::python_error();
    const int short_read = PyObject_RichCompareBool(len.ptr(), n.ptr(), Py_LT);
    if (short_read < 0) throw nb::python_error();
    return short_read ? nb::none() : b;
}

namespace {

// The index must fit a signed 32-bit value. For 2**31 or a non-integer, struct.pack raises its own
// error for the same value, and the runtime_error is reached only if it does not.
nb::bytes pack_index(nb::handle idx) {
    nb::object i = nb::steal(PyNumber_Index(idx.ptr()));
    int overflow = 0;
    long long v = i.is_valid() ? PyLong_AsLongLongAndOverflow(i.ptr(), &overflow) : 0;
    if (!i.is_valid() || overflow || v < INT32_MIN || v > INT32_MAX || PyErr_Occurred()) {
        PyErr_Clear();
        // Let the interpreter's own packer word the refusal.
        nb::module_::import_("struct").attr("pack")("<i", idx);
        throw std::runtime_error("frame index does not fit a record");
    }
    unsigned char le[4];
    store_le_i32(le, static_cast<std::int32_t>(v));
    return nb::bytes(reinterpret_cast<const char*>(le), 4);
}

}  // namespace

// A raw stream (an unbuffered pipe) may take only part of a buffer and say
// so in its result; the rest goes in further writes, so that a record is
// never cut short.  A stream whose write returns no count took everything.
void write_all(nb::handle out, nb::handle data) {
    // The first write; a result that is not an int means the stream took everything.
    nb::object r = out.attr("write")(data);
    if (!PyLong_Check(r.ptr())) return;
    Py_ssize_t done = PyLong_AsSsize_t(r.ptr());
    if (done == -1 && PyErr_Occurred()) throw nb::python_error();
    // nbytes rather than len(): a memoryview of ten float32 values has len 10 but nbytes 40, and
    // write counts are in bytes.
    nb::object view = nb::steal(PyMemoryView_FromObject(data.ptr()));
    if (!view.is_valid()) throw nb::python_error();
    const Py_ssize_t total = nb::cast<Py_ssize_t>(view.attr("nbytes"));
    if (done >= total) return;
    // The rest as bytes; a strided buffer is made contiguous first.
    if (!nb::cast<bool>(view.attr("c_contiguous"))) view = nb::steal(PyMemoryView_FromObject(view.attr("tobytes")().ptr()));
    if (!view.is_valid()) throw nb::python_error();
    // Casting to unsigned bytes makes slice bounds byte offsets, matching the counts the stream
    // returns.
    view = view.attr("cast")("B");
    while (done < total) {
        if (done < 0) throw nb::value_error("output stream reported a negative write count");
        nb::object k = out.attr("write")(view[nb::slice(nb::int_(done), nb::int_(total), nb::none())]);
        if (!PyLong_Check(k.ptr())) return;
        const Py_ssize_t n = PyLong_AsSsize_t(k.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        // A zero count would make the loop spin without end, so it is raised as a blocking error.
        if (n == 0) {
            PyErr_SetString(PyExc_BlockingIOError, "output stream took no bytes of a frame record");
            throw nb::python_error();
        }
        done += n;
    }
}

// Header and pixels go out as two writes, each written to the end before the next begins.
void write_frame_to(nb::handle out, nb::handle idx, nb::handle rgb) {
    nb::bytes head = pack_index(idx);
    write_all(out, head);
    write_all(out, rgb);
}

PyStreamProtocolIo::PyStreamProtocolIo(nb::object in, nb::object out)
    : in_(std::move(in)), out_(std::move(out)) {}

// Releasing the buffer and the stream references touches Python objects, so the destructor takes
// the GIL itself.
PyStreamProtocolIo::~PyStreamProtocolIo() {
    nb::gil_scoped_acquire gil;
    drop_held();
    in_.reset();
    out_.reset();
}

// The buffer is released before the object it views is dropped.
void PyStreamProtocolIo::drop_held() {
    if (viewing_) {
        PyBuffer_Release(&view_);
        viewing_ = false;
    }
    held_.reset();
}

const unsigned char* PyStreamProtocolIo::read_exact(std::size_t n) {
    nb::gil_scoped_acquire gil;
    // The pointer returned by the previous read is no longer valid once this runs.
    drop_held();
    nb::object b = read_exact_from(in_, nb::int_(n));
    if (b.is_none()) return nullptr;
    if (PyObject_GetBuffer(b.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    viewing_ = true;
    held_ = std::move(b);
    // Guards against an object whose len() reported more than its buffer's byte length.
    if (static_cast<std::size_t>(view_.len) < n) {
        throw std::runtime_error("input stream gave " + std::to_string(view_.len) + " bytes for a read of " +
                                 std::to_string(n));
    }
    const auto* p = static_cast<const unsigned char*>(view_.buf);
    // Callers may read floats from the result. An aligned buffer is returned as is; otherwise,
    // with 4-byte floats, n = 10 is copied into 3 floats (12 bytes) that last until the next read.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) return p;
    aligned_.resize((n + sizeof(float) - 1) / sizeof(float));
    std::memcpy(aligned_.data(), p, n);
    return reinterpret_cast<const unsigned char*>(aligned_.data());
}

void PyStreamProtocolIo::write(const void* data, std::size_t n) {
    nb::gil_scoped_acquire gil;
    // The data is copied into a bytes object, so the caller's memory may change once this returns.
    write_all(out_, nb::bytes(static_cast<const char*>(data), n));
}

void PyStreamProtocolIo::write_frames(const FrameBatch& batch) {
    nb::gil_scoped_acquire gil;
    for (const FrameOut& f : batch) {
        nb::object image;
        // A frame that already has a Python object is written from it directly, as a new
        // reference.
        if (f.source) {
            image = nb::borrow(static_cast<PyObject*>(const_cast<void*>(f.source)));
        } else {
            // A read-only view that keeps the pixels' owner alive as long as
            // the stream holds on to it.
            auto* keep = new std::shared_ptr<const void>(f.owner);
            nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<std::shared_ptr<const void>*>(p); });
            std::size_t shape[1] = {kFrameBytes};
            // A one-dimensional read-only array of kFrameBytes bytes over the pixels, then wrapped
            // in a memoryview.
            nb::object arr = nb::ndarray<nb::numpy, const std::uint8_t, nb::ndim<1>>(f.rgb, 1, shape, owner).cast();
            image = nb::steal(PyMemoryView_FromObject(arr.ptr()));
            if (!image.is_valid()) throw nb::python_error();
        }
        write_frame_to(out_, nb::int_(f.index), image);
    }
}

void PyStreamProtocolIo::flush() {
    nb::gil_scoped_acquire gil;
    // Only the output stream is flushed; reads hold no pending state.
    out_.attr("flush")();
}

}  // namespace orvane::model_host::py
