#pragma once
// Timing decisions of the frame consumer and the stream's cadence.
#include <cstdint>

namespace orvane::streaming {

// Seconds of audio a sync sink reports as queued, made usable: negative or
// not-a-number readings count as nothing queued.
double queued_seconds(double reading);

// When a held picture is due on the monotonic clock: its voice (`samples` at
// `sample_rate` Hz) was just handed to a sink that reported `queued` seconds,
// this voice included, so the voice starts playing after queued - its own
// length; the picture goes `lead` seconds before that.
double picture_due(double now, double queued, std::int64_t samples, double sample_rate, double lead);

// Frames per second of a model that makes one frame per `samples_per_tick`
// samples at `sample_rate` Hz: the whole quotient, at least 1; `fallback`
// when either value is not positive.
std::int64_t fps_from_cadence(std::int64_t sample_rate, std::int64_t samples_per_tick, std::int64_t fallback);

}  // namespace orvane::streaming
