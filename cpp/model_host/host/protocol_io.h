#pragma once
// The two byte streams of the protocol as the request loop sees them.  Writes
// may be buffered: bytes are only sure to reach the parent after flush(), and
// the loop flushes exactly where the protocol says (after the READY line,
// after each batch of records, after an end marker).
#include <cstddef>

#include "model_host/host/frame_batch.h"

namespace orvane::model_host {

class ProtocolIo {
public:
    virtual ~ProtocolIo() = default;
    // Asks the input for n bytes (n > 0) in one request.  Returns them, or
    // nullptr when the input ended first (the bytes that did come are
    // dropped).  The bytes stay valid until the next call and are aligned for
    // float, so an audio block can be used in place.
    virtual const unsigned char* read_exact(std::size_t n) = 0;
    virtual void write(const void* data, std::size_t n) = 0;
    // One record per frame: the little-endian index, then the pixels.
    virtual void write_frames(const FrameBatch& batch) = 0;
    virtual void flush() = 0;
};

}  // namespace orvane::model_host
