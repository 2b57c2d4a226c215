/*
 * Converts any Python number through int(), clamping out-of-range values to the int64 limits
 * instead of raising; a failed int() raises.
 */
#include "py_int.h"

#include <climits>

namespace nb = nanobind;

namespace orvane::model_host::py {

std::int64_t as_int64(nb::handle value) {
    nb::object n = nb::steal(PyNumber_Long(value.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return v;
}

}  // namespace orvane::model_host::py
