#pragma once
// The protocol streams as Python objects: the stream functions of the module
// (read_exact, write_frame, emit) and the request loop's I/O on whatever
// objects the module holds in _IN and _OUT.
#include <nanobind/nanobind.h>

#include <vector>

#include "model_host/host/protocol_io.h"

namespace orvane::model_host::py {

// `stream.read(n)`, or None when it gave nothing or fewer than n bytes.
nanobind::object read_exact_from(nanobind::handle stream, nanobind::handle n);

// The record of one frame on `out`: the index as a little-endian int32 (the
// interpreter's struct errors for values that do not fit), then `rgb` itself.
void write_frame_to(nanobind::handle out, nanobind::handle idx, nanobind::handle rgb);

// The loop's I/O through the objects' read / write / flush, taking the
// interpreter lock for each call.  Built and destroyed with the lock held.
class PyStreamProtocolIo final : public ProtocolIo {
public:
    PyStreamProtocolIo(nanobind::object in, nanobind::object out);
    ~PyStreamProtocolIo() override;

    const unsigned char* read_exact(std::size_t n) override;
    void write(const void* data, std::size_t n) override;
    void write_frames(const FrameBatch& batch) override;
    void flush() override;

private:
    void drop_held();
    nanobind::object in_, out_;
    nanobind::object held_;  // the bytes of the last read
    Py_buffer view_{};
    bool viewing_ = false;
    std::vector<float> aligned_;  // for a read whose bytes are not float-aligned
};

}  // namespace orvane::model_host::py
