#pragma once
// The protocol on raw descriptors: every write goes straight to the
// descriptor, so there is nothing left to flush; records are gathered into
// few writev calls straight from the renderer's pixels.
#include <vector>

#include "model_host/host/protocol_io.h"

namespace orvane::model_host {

class FdProtocolIo final : public ProtocolIo {
public:
    FdProtocolIo(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

    const unsigned char* read_exact(std::size_t n) override;
    void write(const void* data, std::size_t n) override;
    void write_frames(const FrameBatch& batch) override;
    void flush() override {}

private:
    int in_, out_;
    std::vector<float> buf_;  // grows to the largest request, then reused
};

}  // namespace orvane::model_host
