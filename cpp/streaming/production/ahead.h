#pragma once
// How far frame production runs ahead of the consumer.
//
// Streams without a playout clock hand their frames to a forwarder, and
// clocked streams to the clock; what waits there has not reached the output
// queue yet and is held at the model's own size. Production goes on while
// the consumer takes frames at its own pace, so that an engine that renders
// in chunks has the next chunk ready before the pictures of the last one
// have been shown. It stops once it holds kRenderAheadS of pictures: a long
// utterance pushed at once is rendered as it is played, not all at once.
#include <cstdint>

namespace orvane::streaming {

// Seconds of pictures held before production waits for the consumer: more
// than an engine takes to render its largest chunk (1.6 s of pictures) at
// real time, with room for the playout clock's preroll.
inline constexpr double kRenderAheadS = 2.5;

// The most pictures held ahead at `fps` frames a second: kRenderAheadS of
// them, and always more than the playout clock buffers before it starts.
int64_t render_ahead_ticks(int64_t fps);

// Whether production may hand on another picture while `held` wait.
bool may_hold_more(int64_t held, int64_t fps);

}  // namespace orvane::streaming
