#pragma once
// Frames as the request loop hands them to the protocol streams.
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane::model_host {

// One frame as a renderer hands it over: its index and kFrameBytes of RGB888.
// `owner` keeps the pixels alive until the record has been written.  `source`
// is an opaque token for the object the pixels came from, when the renderer
// handed out one (a buffer object of the interpreter): a stream that can take
// that object is given it as it is, so the pixels are never copied on the way.
struct FrameOut {
    std::int32_t index = 0;
    const std::uint8_t* rgb = nullptr;
    std::shared_ptr<const void> owner;
    const void* source = nullptr;
};
using FrameBatch = std::vector<FrameOut>;

}  // namespace orvane::model_host
