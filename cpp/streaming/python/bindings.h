#pragma once
// Each concern of the streaming core binds its own names.
#include <nanobind/nanobind.h>

namespace orvane::streaming::py {

void bind_pcm(nanobind::module_& m);  // PCM conversion and linear resampling
void bind_ticks(nanobind::module_& m);  // tick emission and the utterance tail
void bind_arrival(nanobind::module_& m);  // audio-arrival bookkeeping
void bind_clock(nanobind::module_& m);  // playout clock and its start timing
void bind_sync(nanobind::module_& m);  // consumer timing and the stream's cadence
void bind_picture(nanobind::module_& m);  // pictures fitted into the output size

}  // namespace orvane::streaming::py
