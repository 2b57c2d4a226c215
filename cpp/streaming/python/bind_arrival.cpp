// The audio-arrival window. The window's state lives on the avatar object as
// plain attributes; Python loads it into an ArrivalWindow, calls the one
// operation and stores the fields back.
#include <nanobind/stl/optional.h>

#include "bindings.h"
#include "streaming/production/arrival.h"

namespace nb = nanobind;
namespace S = orvane::streaming;

namespace orvane::streaming::py {

void bind_arrival(nb::module_& m) {
    nb::class_<S::ArrivalWindow>(m, "ArrivalWindow")
        .def(
            "__init__",
            [](S::ArrivalWindow* w, std::optional<double> t0, double s, bool done, std::optional<double> t_end) {
                new (w) S::ArrivalWindow{t0, s, done, t_end};
            },
            nb::arg("t0").none() = nb::none(), nb::arg("s") = 0.0, nb::arg("done") = false,
            nb::arg("t_end").none() = nb::none())
        .def_rw("t0", &S::ArrivalWindow::t0, nb::arg().none())
        .def_rw("s", &S::ArrivalWindow::s)
        .def_rw("done", &S::ArrivalWindow::done)
        .def_rw("t_end", &S::ArrivalWindow::t_end, nb::arg().none())
        .def("note", &S::ArrivalWindow::note, nb::arg("seconds"), nb::arg("now"))
        .def("ended", &S::ArrivalWindow::ended, nb::arg("now"))
        .def("dropped", &S::ArrivalWindow::dropped);
}

}  // namespace orvane::streaming::py
