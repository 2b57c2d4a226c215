#pragma once
// The streaming renderer seen through the request loop's interface: frames
// are written straight from the renderer's chunk pixels, and nothing here
// needs the interpreter.
#include "model_host/chain/renderer.h"
#include "model_host/host/serve.h"

namespace orvane::model_host {

class RendererPort final : public StreamRenderer {
public:
    explicit RendererPort(Renderer& r) : r_(r) {}

    void feed(const float* pcm, std::size_t n) override;
    FrameBatch ready_chunks() override { return batch(r_.ready_chunks()); }
    FrameBatch flush_chunks() override { return batch(r_.flush_chunks()); }
    void reset() override { r_.reset(); }
    std::optional<double> rtf() override { return r_.rtf(); }
    long long chunks_rendered() override { return static_cast<long long>(r_.c_n()); }
    double chunk_seconds() override { return r_.c_wall(); }

private:
    static FrameBatch batch(const std::vector<FrameRecord>& recs);
    Renderer& r_;
};

}  // namespace orvane::model_host
