#include "model_host/host/renderer_port.h"

#include <limits>
#include <stdexcept>

namespace orvane::model_host {

void RendererPort::feed(const float* pcm, std::size_t n) {
    if (n > 0) r_.feed(pcm, n);
}

FrameBatch RendererPort::batch(const std::vector<FrameRecord>& recs) {
    FrameBatch out;
    out.reserve(recs.size());
    for (const FrameRecord& r : recs) {
        if (r.index > std::numeric_limits<std::int32_t>::max()) {
            // A record index is 32 bits on the wire; past that the parent
            // could no longer tell frames apart.
            throw std::runtime_error("frame index beyond the record format");
        }
        out.push_back({static_cast<std::int32_t>(r.index), r.data(), r.chunk});
    }
    return out;
}

}  // namespace orvane::model_host
