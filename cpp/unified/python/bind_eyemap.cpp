/*
 * Binds EyeMap for Python. The constructor passes an images x eyes table e_img, the profile values
 * P and a_ref (default 0.73) to the native map. key maps a 1-D array of per-frame values to a T x
 * 2 float64 array of left and right keys, running with the GIL released. Read-only properties
 * expose P, the knots as pairs of arrays, and rest and A as two-value lists.
 */
#include <vector>

#include "bindings.h"
#include "eye_arrays.h"
#include "unified/eyes/eyemap.h"

namespace orvane::unified::py {

void bind_eyemap(nanobind::module_& m) {
    nb::class_<EyeMap>(m, "EyeMap", nb::dynamic_attr(),
                       "Blink profile values to eye keys per eye, calibrated from the closure of each eye-bank image.")
        .def(
            "__init__",
            [](EyeMap* self, nb::handle e_img, nb::handle P, double a_ref) {
                auto Pa = as_array<double>(P);
                auto e = as_array<double>(e_img);
                // Only the table is checked for rank here; P is passed as a flat buffer of its
                // total size.
                if (e.ndim() != 2) throw nb::index_error("EyeMap: e_img must be a table (images x eyes)");
                new (self) EyeMap(e.data, e.shape[0], e.shape[1], Pa.data, Pa.size(), a_ref);
            },
            nb::arg("e_img"), nb::arg("P"), nb::arg("a_ref") = 0.73)
        .def(
            "key",
            [](const EyeMap& em, nb::handle f) {
                auto fa = as_array<double>(f);
                // A 0-d input gets the same error len() gives on a scalar.
                if (fa.ndim() == 0) throw nb::type_error("len() of unsized object");
                if (fa.ndim() != 1) throw nb::value_error("EyeMap.key: f must be one value per frame");
                const std::size_t T = fa.shape[0];
                // Two output values per frame, left then right.
                std::vector<double> out(T * 2);
                {
                    nb::gil_scoped_release unlocked;
                    em.key(fa.data, T, 1, out.data());
                }
                // The buffer is moved into the returned numpy array.
                return to_numpy(std::move(out), {T, std::size_t{2}});
            },
            nb::arg("f"), "Eye keys (T x 2, float64: left, right) of the blink profile values f.")
        .def_prop_ro("P", [](const EyeMap& em) { return to_numpy(em.P(), {em.P().size()}); })
        .def_prop_ro("knots",
                     [](const EyeMap& em) {
                         nb::list l;
                         for (const auto& k : em.knots())
                             l.append(nb::make_tuple(to_numpy(k.ek, {k.ek.size()}), to_numpy(k.pk, {k.pk.size()})));
                         return l;
                     })
        .def_prop_ro("rest", [](const EyeMap& em) { return float_list(em.rest().data(), 2); })
        .def_prop_ro("A", [](const EyeMap& em) { return float_list(em.A().data(), 2); });
}

}  // namespace orvane::unified::py
