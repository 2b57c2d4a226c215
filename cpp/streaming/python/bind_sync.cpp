// Timing decisions of the frame consumer and the stream's cadence.
#include <nanobind/nanobind.h>

#include "bindings.h"
#include "streaming/runtime/sync.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::streaming::py {

// The sync.h functions are bound as they are, with keyword names in their C++ parameter order.
void bind_sync(nb::module_& m) {
    m.def("queued_seconds", &queued_seconds, "reading"_a,
          "A sink's queued-audio reading, negative or NaN counting as 0.");
    // The returned time is now plus the voice's start delay minus lead, so it may already lie in
    // the past.
    m.def("picture_due", &picture_due, "now"_a, "queued"_a, "samples"_a, "sample_rate"_a, "lead"_a,
          "Monotonic time at which a held picture is released.");
    m.def("fps_from_cadence", &fps_from_cadence, "sample_rate"_a, "samples_per_tick"_a, "fallback"_a,
          "Frames per second of a model's tick cadence.");
}

}  // namespace orvane::streaming::py
