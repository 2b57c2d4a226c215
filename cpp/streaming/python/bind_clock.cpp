// The playout clock and its start-early test.
#include <nanobind/stl/function.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "bindings.h"
#include "streaming/production/clock.h"

namespace nb = nanobind;
namespace S = orvane::streaming;

namespace orvane::streaming::py {

// Exposes the clock to Python on m; Python moves the items while the C++ objects bound here keep
// every count and decision.
void bind_clock(nb::module_& m) {
    // Only four constants are exported; the start margin, r1 factor and minimum elapsed time stay
    // in C++.
    m.attr("O2_PREROLL_FRAMES") = S::kO2PrerollFrames;
    m.attr("O2_CHUNK0_FRAMES") = S::kO2Chunk0Frames;
    m.attr("O2_CHUNK_FRAMES") = S::kO2ChunkFrames;
    m.attr("O2_CATCHUP_S") = S::kO2CatchupS;

    // reset and drain_terminals return positions in push order, so a queue kept in step with the
    // pushed kinds can be pruned by them.
    nb::enum_<S::ItemKind>(m, "ItemKind")
        .value("PICTURE", S::ItemKind::Picture)
        .value("PICTURE_EOS", S::ItemKind::PictureEos)
        .value("MARKER", S::ItemKind::Marker)
        .value("BLANK", S::ItemKind::Blank)
        .value("ERROR", S::ItemKind::Error)
        .value("END", S::ItemKind::End)
        .value("OTHER", S::ItemKind::Other);
    // Tells a tick what to send when no picture went out.
    nb::enum_<S::Fill>(m, "Fill")
        .value("NOTHING", S::Fill::Nothing)
        .value("UNDERRUN", S::Fill::Underrun)
        .value("RESTING", S::Fill::Resting);
    m.def("is_terminal", &S::is_terminal, nb::arg("kind"), "Whether an item of this kind ends a stream's output.");

    // need1 arrives as a Python callable wrapped in std::function and is called only once the
    // window holds audio; r0 and steady accept None, and t_chunk0 and lag0 are read-only.
    nb::class_<S::StartTiming>(m, "StartTiming")
        .def(nb::init<int64_t, double>(), nb::arg("spt"), nb::arg("period"))
        .def_prop_ro("period", &S::StartTiming::period)
        .def_prop_ro("ahead_s", &S::StartTiming::ahead_s)
        .def_prop_ro("t_chunk0", &S::StartTiming::t_chunk0)
        .def_prop_ro("lag0", &S::StartTiming::lag0)
        .def("audio_for", &S::StartTiming::audio_for, nb::arg("frames"))
        .def("model_chunk1_s", &S::StartTiming::model_chunk1_s)
        .def_static("chunk1_from_samples", &S::StartTiming::chunk1_from_samples, nb::arg("samples"))
        .def("next_chunk_in_time", &S::StartTiming::next_chunk_in_time, nb::arg("ready"), nb::arg("now"),
             nb::arg("arrival"), nb::arg("need1"), nb::arg("r0").none(), nb::arg("steady").none())
        .def("forget", &S::StartTiming::forget);

    // timing uses reference_internal, so the returned object is the clock's own StartTiming and
    // keeps the clock alive. Through nanobind's exception translation, fps below 1 raises
    // ValueError and take_front on an empty buffer raises IndexError. wants_start and forwards are
    // properties, while fill is a method.
    nb::class_<S::PlayoutClock>(m, "PlayoutClock")
        .def(nb::init<int64_t, int64_t, double>(), nb::arg("fps"), nb::arg("spt"), nb::arg("now"))
        .def_prop_ro("timing", &S::PlayoutClock::timing, nb::rv_policy::reference_internal)
        .def_prop_ro("playing", &S::PlayoutClock::playing)
        .def_prop_ro("next_due", &S::PlayoutClock::next_due)
        .def_prop_ro("ready", &S::PlayoutClock::ready)
        .def_prop_ro("ended", &S::PlayoutClock::ended)
        .def_prop_ro("has_terminal", &S::PlayoutClock::has_terminal)
        .def_prop_ro("shown", &S::PlayoutClock::shown)
        .def("__len__", &S::PlayoutClock::size)
        .def("push", &S::PlayoutClock::push, nb::arg("kind"))
        .def("reset", &S::PlayoutClock::reset)
        .def("drain_terminals", &S::PlayoutClock::drain_terminals)
        .def("wait_s", &S::PlayoutClock::wait_s, nb::arg("now"))
        .def("tick", &S::PlayoutClock::tick, nb::arg("now"))
        .def_prop_ro("wants_start", &S::PlayoutClock::wants_start)
        .def("decide_start", &S::PlayoutClock::decide_start, nb::arg("now"), nb::arg("arrival"), nb::arg("need1"),
             nb::arg("r0").none(), nb::arg("steady").none())
        .def_prop_ro("forwards", &S::PlayoutClock::forwards)
        .def("take_front", &S::PlayoutClock::take_front)
        .def("fill", &S::PlayoutClock::fill);
}

}  // namespace orvane::streaming::py
