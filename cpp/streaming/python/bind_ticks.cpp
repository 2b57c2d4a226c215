// Tick slicing, tick audio and the tail plan of the frame producer.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstring>

#include "array_out.h"
#include "bindings.h"
#include "streaming/production/ahead.h"
#include "streaming/production/render_pace.h"
#include "streaming/production/ticks.h"

namespace nb = nanobind;
namespace S = orvane::streaming;

namespace orvane::streaming::py {

void bind_ticks(nb::module_& m) {
    // The streaming constants become plain module attributes, copied at import, so changing them
    // in Python does not reach the C++ side.
    m.attr("SAMPLE_RATE_HZ") = S::kSampleRateHz;
    m.attr("LOOKBACK_TICKS") = S::kLookbackTicks;
    m.attr("STREAM_FLUSH_PAD_TICKS") = S::kStreamFlushPadTicks;
    m.attr("V2_FLUSH_PAD_TICKS") = S::kV2FlushPadTicks;
    m.attr("O2_FEED_SLICE_SAMPLES") = S::kO2FeedSliceSamples;

    // Turns S::MissingTailTotal into Python's AssertionError with the same message; any other
    // exception leaves this translator through the rethrow and goes on to nanobind's other
    // translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const S::MissingTailTotal& e) {
            PyErr_SetString(PyExc_AssertionError, e.what());
        }
    });

    m.def("ready_total", &S::ready_total, nb::arg("size"), nb::arg("spt"));
    // Only tail_total may be passed as None; none of these arguments has a default.
    m.def("n_to_emit", &S::n_to_emit, nb::arg("pulls"), nb::arg("eos_padding"), nb::arg("tail_total").none(),
          nb::arg("size"), nb::arg("spt"), nb::arg("ticks_emitted"), nb::arg("ticks_available"));
    m.def("last_tick_flag", &S::last_tick_flag, nb::arg("pulls"), nb::arg("mark_last"), nb::arg("eos_padding"),
          nb::arg("k"), nb::arg("n"), nb::arg("tick_idx"), nb::arg("tail_total").none());
    m.def("needs_slice", &S::needs_slice, nb::arg("size"), nb::arg("pushed"));
    // held may be left out and then counts as 0.
    m.def("idle_allowed", &S::idle_allowed, nb::arg("size"), nb::arg("spt"), nb::arg("ticks_emitted"),
          nb::arg("held") = 0);
    m.def("render_ahead_ticks", &S::render_ahead_ticks, nb::arg("fps"),
          "The most pictures production holds ahead of the output queue at `fps` frames a second.");
    m.def("may_hold_more", &S::may_hold_more, nb::arg("held"), nb::arg("fps"),
          "Whether production may hand on another picture while `held` wait for the output queue.");
    m.def(
        "plan_tail",
        [](int64_t size, int64_t spt, int64_t ticks_emitted, bool native, bool v2) {
            // The plan is flattened into a tuple in the field order given in the docstring, so
            // Python unpacks it positionally.
            const S::TailPlan p = S::plan_tail(size, spt, ticks_emitted, native, v2);
            return std::make_tuple(p.total_audio_ticks, p.remaining, p.pad, p.target_len);
        },
        nb::arg("size"), nb::arg("spt"), nb::arg("ticks_emitted"), nb::arg("native"), nb::arg("v2"),
        "(total_audio_ticks, remaining, pad, target_len) of an utterance's tail");
    m.def(
        "record_push",
        [](std::optional<double> r0, std::optional<double> steady, double dur) {
            // No state survives the call: the pair is rebuilt from the caller's values, updated by
            // record and handed back, so the caller must pass the returned r0 and steady into its
            // next call.
            S::PushTiming t{r0, steady};
            t.record(dur);
            return std::make_tuple(t.r0, t.steady);
        },
        nb::arg("r0").none(), nb::arg("steady").none(), nb::arg("dur"),
        "(r0, steady) after a push of `dur` seconds that made pictures ready");

    // Unlike record_push, a RenderPace keeps its history inside the object between record and
    // estimate calls.
    nb::class_<S::RenderPace>(m, "RenderPace",
                              "How long the engine takes to render, at the slowest recent pace with an allowance.")
        .def(nb::init<>())
        .def("record", &S::RenderPace::record, nb::arg("seconds"), nb::arg("pictures"),
             "A push that took `seconds` and made `pictures` more pictures ready.")
        .def("estimate", &S::RenderPace::estimate, nb::arg("pictures"),
             "Seconds the engine may take to render `pictures` more; None before any render was recorded.")
        .def("clear", &S::RenderPace::clear);

    m.def(
        "tick_audio",
        [](In1<float> buf, int64_t tick_idx, int64_t spt, float full_scale) {
            int16_t* out = nullptr;
            // The result holds spt samples; a negative spt gives an empty array.
            auto arr = make_array1<int16_t>(static_cast<std::size_t>(std::max<int64_t>(spt, 0)), &out);
            {
                // The GIL is released only while samples are written into the new array, which no
                // Python code can see yet.
                nb::gil_scoped_release unlocked;
                S::tick_audio(buf.data(), static_cast<int64_t>(buf.shape(0)), tick_idx, spt, full_scale, out);
            }
            return arr;
        },
        nb::arg("buf"), nb::arg("tick_idx"), nb::arg("spt"), nb::arg("full_scale"));
    m.def(
        "f32_to_i16",
        [](In1<float> x, float full_scale) {
            int16_t* out = nullptr;
            // One int16 out per float in, same length as x.
            auto arr = make_array1<int16_t>(x.shape(0), &out);
            {
                nb::gil_scoped_release unlocked;
                S::f32_to_i16(x.data(), static_cast<int64_t>(x.shape(0)), full_scale, out);
            }
            return arr;
        },
        nb::arg("x"), nb::arg("full_scale"));
    m.def(
        "tail_of",
        [](In1<float> buf, int64_t start) {
            const int64_t n = static_cast<int64_t>(buf.shape(0));
            // start is clamped into 0..n: with n = 10, start -3 copies all 10 samples, start 4
            // copies 6, start 12 gives an empty array.
            const int64_t from = std::clamp<int64_t>(start, 0, n);
            float* out = nullptr;
            auto arr = make_array1<float>(static_cast<std::size_t>(n - from), &out);
            // Nothing is copied for an empty tail.
            if (n > from) std::memcpy(out, buf.data() + from, static_cast<std::size_t>(n - from) * sizeof(float));
            return arr;
        },
        nb::arg("buf"), nb::arg("start"), "a contiguous copy of the samples of `buf` from `start` on");
    m.def(
        "zeros_i16",
        [](int64_t n) {
            int16_t* out = nullptr;
            // A negative n gives an empty array rather than an error.
            return make_array1<int16_t>(static_cast<std::size_t>(std::max<int64_t>(n, 0)), &out);
        },
        nb::arg("n"));
}

}  // namespace orvane::streaming::py
