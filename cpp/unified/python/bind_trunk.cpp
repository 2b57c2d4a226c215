/*
 * Answers whether a trunk built for one crop R suits a host R (and optional R0). It maps each host
 * value to an integer, a float, or "other" before the C++ comparison.
 */
#include "bindings.h"
#include "unified/constants.h"
#include "unified/assets/trunk.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

// A host R as it comes: integers and real numbers compare by value, anything
// else never equals an integer crop R.
static NumArg num_arg(nb::handle v) {
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        // Also catches bool, which is an int subclass, so True compares as 1.
        long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow) return NumArg::other();  // beyond any crop R
        return NumArg::of_int(i);
    }
    if (PyFloat_Check(v.ptr())) return NumArg::of_float(PyFloat_AsDouble(v.ptr()));
    nb::module_ numbers = nb::module_::import_("numbers");
    // Integer-like objects that are not int, such as numpy integers, pass through operator.index
    // and come back through the int branch above.
    if (nb::isinstance(v, numbers.attr("Integral")))
        return num_arg(nb::module_::import_("operator").attr("index")(v));
    // Other reals, such as a Fraction or a numpy float32, are compared as their float() value.
    if (nb::isinstance(v, numbers.attr("Real")))
        return NumArg::of_float(nb::cast<double>(nb::module_::import_("builtins").attr("float")(v)));
    return NumArg::other();
}

void bind_trunk(nb::module_& m) {
    m.attr("LEGACY_TRUNK_CROP_R") = LEGACY_TRUNK_CROP_R;
    m.def(
        "trunk_exact",
        [](nb::object crop, nb::object R, nb::object R0) {
            std::optional<long long> c;
            // The crop goes through int(), so 3.9 becomes 3. None means no crop R, and R as None
            // maps to "other".
            if (!crop.is_none()) c = nb::cast<long long>(nb::module_::import_("builtins").attr("int")(crop));
            std::optional<NumArg> r0;
            if (!R0.is_none()) r0 = num_arg(R0);
            return trunk_exact(c, num_arg(R), r0);
        },
        nb::arg("trunk_crop_r").none(), nb::arg("R").none(), nb::arg("R0").none() = nb::none(),
        "Whether a trunk made for crop R `trunk_crop_r` serves host R `R` (and `R0`).");
}

}  // namespace orvane::unified::py
