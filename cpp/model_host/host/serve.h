#pragma once
// The request loop of the model host: READY line, then requests on the input
// stream until it ends (status 0) or goes out of step (status 1).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model_host/host/frame_batch.h"
#include "model_host/host/protocol.h"
#include "model_host/host/protocol_io.h"

namespace orvane::model_host {

// What the loop needs of a streaming renderer.  Implementations adapt the
// real renderer (or a test double); the loop holds no interpreter lock, so an
// implementation that calls into the interpreter takes the lock itself.
class StreamRenderer {
public:
    virtual ~StreamRenderer() = default;
    virtual void feed(const float* pcm, std::size_t n) = 0;
    virtual FrameBatch ready_chunks() = 0;
    virtual FrameBatch flush_chunks() = 0;
    virtual void reset() = 0;
    virtual std::optional<double> rtf() = 0;
    virtual long long chunks_rendered() = 0;  // since the stream started
    virtual double chunk_seconds() = 0;       // their summed rendering time
};

struct ServeOptions {
    int in_fd = 0;   // descriptors of the overload without a ProtocolIo
    int out_fd = 1;
    std::string model_name;
    std::optional<ColorDescriptor> color;
    std::function<void(const std::string&)> log;  // one line, without prefix
    double stats_every_s = 5.0;
};

// Writes the READY line and serves requests; returns the exit status.
// Errors of the renderer or of the streams propagate.
int serve(StreamRenderer& renderer, ProtocolIo& io, const ServeOptions& opt);
// The same on opt.in_fd / opt.out_fd.
int serve(StreamRenderer& renderer, const ServeOptions& opt);

}  // namespace orvane::model_host
