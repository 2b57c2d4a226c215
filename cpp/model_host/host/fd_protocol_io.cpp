/*
 * Reads fixed-size requests into a reused buffer and writes frame records as a 4-byte
 * little-endian index followed by kFrameBytes of pixels. The records are gathered in groups so
 * that each group goes out through one write_all.
 */
#include "model_host/host/fd_protocol_io.h"

#include <algorithm>
#include <sys/uio.h>

#include "model_host/host/fd_io.h"
#include "model_host/host/protocol.h"

namespace orvane::model_host {

const unsigned char* FdProtocolIo::read_exact(std::size_t n) {
    // Rounds up to whole floats, so the buffer is float-aligned; for example, 10 bytes need 3
    // floats. The returned pointer is only good until the next call, which may resize the buffer.
    const std::size_t floats = (n + sizeof(float) - 1) / sizeof(float);
    if (buf_.size() < floats) buf_.resize(floats);
    if (read_full(in_, buf_.data(), n) < n) return nullptr;
    return reinterpret_cast<const unsigned char*>(buf_.data());
}

void FdProtocolIo::write(const void* data, std::size_t n) { write_all(out_, data, n); }

void FdProtocolIo::write_frames(const FrameBatch& batch) {
    constexpr std::size_t kPerCall = 32;  // records per writev
    unsigned char heads[kPerCall * 4];
    struct iovec iov[kPerCall * 2];
    // The heads array is reused for each group, which works because write_all finishes a group
    // before the next one is built.
    for (std::size_t at = 0; at < batch.size(); at += kPerCall) {
        const std::size_t n = std::min(kPerCall, batch.size() - at);
        for (std::size_t k = 0; k < n; ++k) {
            const FrameOut& f = batch[at + k];
            store_le_i32(&heads[k * 4], f.index);
            iov[2 * k] = {&heads[k * 4], 4};
            iov[2 * k + 1] = {const_cast<std::uint8_t*>(f.rgb), kFrameBytes};
        }
        write_all(out_, iov, static_cast<int>(2 * n));
    }
}

}  // namespace orvane::model_host
