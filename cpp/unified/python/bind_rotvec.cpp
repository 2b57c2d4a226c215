/*
 * Exposes Rodrigues conversion of rotation vectors to 3x3 matrices. The input may have any shape
 * whose element count is a multiple of 3. For example, (2, 3) or (6,) both give n = 2 and an
 * output of shape (2, 3, 3).
 */
#include "bindings.h"
#include "np_buffers.h"
#include "unified/compose/rotation.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

void bind_rotvec(nb::module_& m) {
    m.def(
        "rotvec_to_rotmat",
        [](nb::handle w) {
            CArray<double> v = c_array<double>(w);
            if (v.size() % 3)
                throw nb::value_error(
                    ("cannot reshape array of size " + std::to_string(v.size()) + " into shape (newaxis,3)").c_str());
            const std::size_t n = v.size() / 3;
            // The result buffer is allocated before the GIL is dropped, because creating a numpy
            // array needs it.
            OutArray<double> out = empty_array<double>({n, 3, 3});
            {
                nb::gil_scoped_release unlocked;
                rotvec_to_rotmat(v.data, n, out.data);
            }
            return out.obj;
        },
        "w"_a, "Rotation vectors (n x 3, radians) to rotation matrices (n x 3 x 3, float64) by Rodrigues' formula.");
}

}  // namespace orvane::unified::py
