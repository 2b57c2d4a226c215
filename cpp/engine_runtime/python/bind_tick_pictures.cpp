/*
 * Binds TickPictures for Python as a Stream that pairs the core with a busy flag, along with two
 * free tick-arithmetic functions. Pictures arrive either as records, each buffer kept alive
 * through buffer_bytes, or as one 4-D block kept alive through hold. Each put stores a Picture
 * with its owner for a span of ticks. pull and compose draw the cursor's picture into a new array
 * with the interpreter lock released, then pop it. Calls that change the stream take a Busy guard,
 * so a concurrent call from another thread raises RuntimeError instead of interleaving.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <atomic>
#include <stdexcept>

#include "bindings.h"
#include "engine_runtime/picture_fit.h"
#include "engine_runtime/tick_pictures.h"
#include "held_pixels.h"
#include "streaming/python/owned_array.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::engine_runtime::py {

namespace {

using streaming::py::new_array;

struct Stream {
    TickPictures core;
    // Pictures are converted without the interpreter lock; a second thread
    // taking one meanwhile would hand out the same tick twice.
    std::atomic<bool> busy{false};
};

class Busy {
public:
    // exchange returns the previous flag, so true means another call is inside. The newcomer fails
    // at once rather than waiting.
    explicit Busy(Stream& s) : s_(s) {
        if (s_.busy.exchange(true)) throw std::runtime_error("the stream's pictures are in use by another thread");
    }
    // The flag is cleared on every exit, exceptions included.
    ~Busy() { s_.busy.store(false); }

private:
    Stream& s_;
};

void put_records(Stream& s, nb::handle records) {
    Busy b(s);
    for (nb::handle rec : records) {
        if (nb::len(rec) != 2) throw nb::value_error("a frame record is an (index, image) pair");
        const auto index = nb::cast<std::int64_t>(rec[0]);
        // An empty span skips reading the image, so a default Picture is put for it.
        const TickSpan span = host_record_ticks(index);
        Picture pic;
        // buffer_bytes requires exactly picture_bytes() bytes and stores the keep-alive in
        // pic.owner.
        if (span.end > span.first) pic.rgb = buffer_bytes(rec[1], s.core.picture_bytes(), pic.owner);
        s.core.put(span, pic);
    }
}

void put_block(Stream& s, nb::handle frames, std::int64_t first_tick) {
    using Block = nb::ndarray<const std::uint8_t, nb::ndim<4>, nb::c_contig, nb::device::cpu>;
    Block a;
    // With conversion off, only an array that is already uint8, 4-D, C-contiguous and on the CPU
    // is accepted. Nothing is copied.
    if (!nb::try_cast<Block>(frames, a, false))
        throw nb::type_error("a block of frames is a C-contiguous n x height x width x 3 uint8 array");
    // The shape is checked before Busy is taken, so a wrong size never marks the stream busy.
    if (a.shape(1) != std::size_t(s.core.height()) || a.shape(2) != std::size_t(s.core.width()) || a.shape(3) != 3)
        throw nb::value_error("a block of frames of the wrong picture size");
    Busy b(s);
    Picture pic;
    // One hold covers the whole block, and every picture put from it carries that same owner.
    pic.owner = hold(frames);
    for (std::size_t i = 0; i < a.shape(0); ++i) {
        // Picture i starts i * picture_bytes() in and covers one tick. For example, first_tick 10
        // with three frames gives ticks 10, 11 and 12.
        pic.rgb = a.data() + i * s.core.picture_bytes();
        s.core.put({first_tick + std::int64_t(i), first_tick + std::int64_t(i) + 1}, pic);
    }
}

// The cursor's picture, made by `draw` into a new array of `shape` without
// the interpreter lock; then the cursor moves on.
template <class Draw>
nb::object take(Stream& s, std::vector<std::size_t> shape, Draw&& draw) {
    // Busy is taken before front(), so no other call can pop between the read and the pop below.
    Busy b(s);
    Picture pic = s.core.front();
    // The array is allocated while the lock is still held; only the drawing runs without it.
    auto out = new_array<std::uint8_t>(shape);
    {
        nb::gil_scoped_release nogil;
        draw(pic.rgb, out.data);
    }
    // The pop comes only after draw returns, so a throw from draw leaves the cursor where it was.
    s.core.pop();
    return out.array;
}

nb::object pull(Stream& s) {
    // take() reads front() unchecked, so availability must be checked first.
    if (s.core.available() <= 0) throw std::runtime_error("no frame is ready");
    const int h = s.core.height(), w = s.core.width();
    return take(s, {std::size_t(h), std::size_t(w), 3},
                [h, w](const std::uint8_t* rgb, std::uint8_t* out) { rgb_to_bgr(rgb, h, w, out); });
}

nb::object compose(Stream& s, int width, int height) {
    // A bad size is reported even when no picture is ready. nanobind turns the
    // std::invalid_argument into ValueError.
    fit_rect(s.core.width(), s.core.height(), width, height);  // a bad size is refused first
    // The message reads, for example, "cursor past end: tick 7 has no picture yet".
    if (s.core.available() <= 0)
        throw nb::value_error(("cursor past end: tick " + std::to_string(s.core.cursor()) +
                               " has no picture yet")
                                  .c_str());
    const int h = s.core.height(), w = s.core.width();
    // The shape is rows first: height, width, 3.
    return take(s, {std::size_t(height), std::size_t(width), 3},
                [h, w, width, height](const std::uint8_t* rgb, std::uint8_t* out) {
                    fit_to_bgr(rgb, h, w, out, width, height);
                });
}

}  // namespace

void bind_tick_pictures(nb::module_& m) {
    m.def(
        "host_record_ticks",
        [](std::int64_t index) {
            const TickSpan s = host_record_ticks(index);
            return nb::make_tuple(s.first, s.end);
        },
        "index"_a, "The ticks [first, end) on which a model-host frame record is shown.");
    m.def("host_chunk_end_tick", &host_chunk_end_tick, "chunk"_a,
          "One past the last tick with a picture once the model host has rendered chunks 0 to `chunk`.");

    nb::class_<Stream>(m, "TickPictures",
                       "One stream's pictures, one per tick of audio, handed out in tick order.")
        .def(
            "__init__",
            [](Stream* self, int samples_per_tick, int height, int width) {
                // nanobind passes raw storage, so Stream is built in place there with busy
                // starting false.
                new (self) Stream{TickPictures(samples_per_tick, height, width)};
            },
            "samples_per_tick"_a, "height"_a, "width"_a)
        .def_prop_ro("samples_per_tick", [](const Stream& s) { return s.core.samples_per_tick(); })
        .def_prop_ro("height", [](const Stream& s) { return s.core.height(); })
        .def_prop_ro("width", [](const Stream& s) { return s.core.width(); })
        .def_prop_ro("fed_samples", [](const Stream& s) { return s.core.fed_samples(); })
        .def_prop_ro("audio_ticks", [](const Stream& s) { return s.core.audio_ticks(); })
        .def_prop_ro("end_tick", [](const Stream& s) { return s.core.end_tick(); })
        .def_prop_ro("cursor", [](const Stream& s) { return s.core.cursor(); })
        .def("reset", [](Stream& s) { Busy b(s); s.core.reset(); })
        .def("fed", [](Stream& s, std::int64_t n) { Busy b(s); s.core.fed(n); }, "samples"_a)
        .def("put_records", &put_records, "records"_a,
             "Model-host frame records, (index, RGB image buffer) pairs, in index order.")
        .def("put_block", &put_block, "frames"_a, "first_tick"_a,
             "An n x height x width x 3 RGB block shown on ticks first_tick, first_tick + 1, ...")
        .def("available", [](const Stream& s) { return s.core.available(); })
        .def("pull", &pull, "The cursor's picture in BGR at its own size; the cursor moves on.")
        .def("compose", &compose, "width"_a, "height"_a,
             "The cursor's picture in BGR fitted into width x height; the cursor moves on. ValueError "
             "'cursor past end' when it has none yet.");
}

}  // namespace orvane::engine_runtime::py
