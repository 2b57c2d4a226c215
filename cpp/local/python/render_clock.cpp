// RenderStats, the render clock with the pieces it times, and the frame count
// a whole clip implies.
#include "open_helpers.h"
#include "open_parts.h"

#include "local/render/completeness.h"

namespace orvane::local::py {

namespace {

// The pieces handed to the engine: the caller's pieces unchanged, the first
// one taken starting the render clock.
struct ClockedPieces {
    nb::object clock;   // the _RenderClock of the render
    nb::object source;  // what the pieces come from
    nb::object it;      // its iterator, made when the first piece is asked for
};

// Lets the cycle collector see the three held references and the heap type, so a cycle through the
// caller's source can be freed; inst_ready skips an instance whose C++ object is not yet built.
int pieces_traverse(PyObject* self, visitproc visit, void* arg) {
    if (nb::inst_ready(self)) {
        auto* p = nb::inst_ptr<ClockedPieces>(self);
        Py_VISIT(p->clock.ptr());
        Py_VISIT(p->source.ptr());
        Py_VISIT(p->it.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int pieces_clear(PyObject* self) {
    if (nb::inst_ready(self)) {
        auto* p = nb::inst_ptr<ClockedPieces>(self);
        // Moving into locals empties the fields first and drops the references only at the end of
        // the block, so code run by their release never sees a half-cleared object.
        nb::object a = std::move(p->clock), b = std::move(p->source), c = std::move(p->it);
    }
    return 0;
}

PyType_Slot pieces_slots[] = {{Py_tp_traverse, (void*) pieces_traverse},
                              {Py_tp_clear, (void*) pieces_clear},
                              {0, nullptr}};

nb::object next_piece(ClockedPieces& p) {
    // A null source appears only after pieces_clear released it; iteration then just stops.
    if (!p.source.is_valid()) throw nb::stop_iteration();
    // iter() on the source runs only when the first piece is asked for, not when chunks is called.
    if (!p.it.is_valid()) {
        PyObject* it = PyObject_GetIter(p.source.ptr());
        if (!it) throw nb::python_error();
        p.it = nb::steal(it);
    }
    PyObject* piece = PyIter_Next(p.it.ptr());
    if (!piece) {
        if (PyErr_Occurred()) throw nb::python_error();
        throw nb::stop_iteration();
    }
    // Stamped after the piece was made: converting it is not the engine's work.
    nb::cast<PyRenderClock&>(p.clock).clock.piece(render_stats::now_seconds());
    return nb::steal(piece);
}

nb::object optional_float(std::optional<double> v) {
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::none());
}

nb::object stats_of(const PyRenderClock& c) {
    auto st = c.clock.stats();
    if (!st) return nb::none();
    // None until the clock has stats; RenderStats is read from orvane._open at each call, so a
    // patched class is used.
    return open_attr("RenderStats")(nb::int_(st->frames), nb::float_(st->render_seconds),
                                    nb::float_(st->render_fps));
}

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a valid float, so only a pending error marks a failure.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

nb::object expected_frames(nb::object clip, nb::object fps) {
    if (clip.is_none()) return nb::none();
    // A falsy fps (None, 0, 0.0) means no rate, so there is no count; a failing truth test raises.
    int truth = PyObject_IsTrue(fps.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth) return nb::none();
    // Every engine's count is measured against the session module's PCM rate.
    const double bytes_per_frame = as_double(import_from("orvane._session", "BYTES_PER_FRAME"));
    const double session_fps = as_double(import_from("orvane._session", "FPS"));
    const Py_ssize_t n = PyObject_Length(clip.ptr());
    if (n < 0) throw nb::python_error();
    const auto e = completeness::expected_frames(static_cast<double>(n), bytes_per_frame,
                                                 session_fps, as_double(fps));
    switch (e.status) {
        // The failure statuses become Python exceptions; DivisionByZero carries the message that
        // Python's own float division gives.
        case completeness::ExpectStatus::DivisionByZero:
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            throw nb::python_error();
        case completeness::ExpectStatus::NotFinite:
            PyErr_SetString(PyExc_ValueError, "the audio implies no finite frame count");
            throw nb::python_error();
        case completeness::ExpectStatus::Ok:
            break;
    }
    // Audio shorter than one frame gives None, never 0.
    if (!e.count) return nb::none();
    return nb::int_(*e.count);
}

}  // namespace

void bind_render_clock(nb::module_& m) {
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::list fields;
    fields.append(nb::make_tuple("frames", builtins.attr("int")));
    fields.append(nb::make_tuple("render_seconds", builtins.attr("float")));
    fields.append(nb::make_tuple("render_fps", builtins.attr("float")));
    // RenderStats is made at bind time by calling the module's NamedTuple with (name, type) pairs,
    // then given orvane._open as its module.
    nb::object stats = m.attr("NamedTuple")("RenderStats", fields);
    stats.attr("__module__") = "orvane._open";
    stats.attr("__doc__") =
        "Statistics of one render: frames that came, seconds from the engine's first piece of "
        "audio to its last frame (at least 1e-9), and frames per second over that time.";
    m.attr("RenderStats") = stats;

    nb::class_<ClockedPieces>(m, "_ClockedPieces", nb::type_slots(pieces_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &next_piece);

    nb::class_<PyRenderClock>(m, "_RenderClock", "Times one render.")
        .def(nb::init<>())
        .def(
            "chunks",
            [](nb::handle self, nb::object it) {
                // Holding the borrowed clock keeps the _RenderClock alive as long as the engine
                // holds the pieces; the iterator slot stays empty until the first next.
                return nb::cast(ClockedPieces{nb::borrow(self), std::move(it), nb::object()});
            },
            nb::arg("it").none(), "The pieces of `it`, unchanged; the first one taken starts the clock.")
        .def("frame", [](PyRenderClock& c) { c.clock.frame(render_stats::now_seconds()); },
             "A frame arrived.")
        .def("stats", &stats_of, "RenderStats, or None until a piece was taken and a frame came.")
        .def_prop_ro("_t0", [](const PyRenderClock& c) { return optional_float(c.clock.t0()); })
        .def_prop_ro("_t1", [](const PyRenderClock& c) { return optional_float(c.clock.t1()); })
        .def_prop_ro("_n", [](const PyRenderClock& c) { return c.clock.n(); });

    m.def("_expected_frames", &expected_frames, nb::arg("clip").none(), nb::arg("fps").none(),
          "Frames a whole clip implies at `fps`, or None (an iterable input, no rate, less than "
          "one frame).");
}

}  // namespace orvane::local::py
