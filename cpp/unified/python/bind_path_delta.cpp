/*
 * Exposes EyelidPath evaluation: d (K x D), the knot keys c and the slope u are copied into an
 * EyelidPath, and every key of p is evaluated with the lock released. For example, 5 keys and a 4
 * x 3 d give a 5 x 3 float64 result.
 */
#include <vector>

#include "bindings.h"
#include "eye_arrays.h"
#include "unified/eyes/eyelid.h"

namespace orvane::unified::py {

void bind_path_delta(nanobind::module_& m) {
    m.def(
        "path_delta",
        [](nb::handle p, nb::handle d, nb::handle c, nb::handle u) {
            auto pa = as_array<double>(p);
            auto da = as_array<double>(d);
            auto ca = as_array<double>(c);
            auto ua = as_array<double>(u);
            // Only d's shape is checked; c and u are copied flat whatever their shape.
            if (da.ndim() != 2) throw nb::value_error("path_delta: d must be a table of delta rows");
            const std::size_t K = da.shape[0], D = da.shape[1];
            EyelidPath path(std::vector<double>(da.data, da.data + da.size()), K, D,
                            std::vector<double>(ca.data, ca.data + ca.size()),
                            std::vector<double>(ua.data, ua.data + ua.size()));
            // n counts all of p's elements, so a multi-dimensional p is read flat.
            const std::size_t n = pa.size();
            std::vector<double> out(n * D);
            {
                nb::gil_scoped_release unlocked;
                path.eval(pa.data, n, 1, out.data());
            }
            return to_numpy(std::move(out), {n, D});
        },
        nb::arg("p"), nb::arg("d"), nb::arg("c"), nb::arg("u"),
        "Eyelid deltas (len(p) x D, float64) of the keys p along the path through the rows of d at "
        "the knot keys c, continued through the origin below 0 and with slope u beyond the last knot.");
}

}  // namespace orvane::unified::py
