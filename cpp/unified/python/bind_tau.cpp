/*
 * Exposes the blink-timing one-hot encoder. It accepts any Python truthiness for started and
 * returns a fresh float32 vector of kTauFeatures values.
 */
#include <vector>

#include "bindings.h"
#include "eye_arrays.h"
#include "unified/eyes/blink_timing.h"

namespace orvane::unified::py {

void bind_tau(nanobind::module_& m) {
    m.def(
        "tau_feat",
        [](double tau, nb::handle started) {
            // A failing __bool__ returns -1 and is raised as the Python error. None counts as
            // false.
            const int truth = PyObject_IsTrue(started.ptr());
            if (truth < 0) throw nb::python_error();
            std::vector<float> x(kTauFeatures);
            tau_feat(tau, truth == 1, x.data());
            return to_numpy(std::move(x), {kTauFeatures});
        },
        nb::arg("tau"), nb::arg("started").none(),
        "One-hot blink-timing code of the frames since the last blink (float32, 26 values): "
        "slots 0-12 before the stream's first blink, 13-25 after it.");
}

}  // namespace orvane::unified::py
