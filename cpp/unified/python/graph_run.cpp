#include "graph_run.h"

#include <string>

#include "numpy_arrays.h"
#include "unified/errors.h"

namespace nb = nanobind;

namespace orvane::unified::py {

nb::list run_graph(nb::handle session, nb::handle feeds, std::size_t expected) {
    nb::object outs = session.attr("run")(nb::none(), feeds);
    nb::list list = nb::list(outs);
    const std::size_t n = nb::len(list);
    if (n > expected) throw ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
    if (n < expected)
        throw ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                         std::to_string(n) + ")");
    return list;
}

bool widens_float32(nb::handle arr) {
    nb::module_ np = numpy();
    nb::object t = np.attr("result_type")(np.attr("float32"), arr.attr("dtype"));
    return t.equal(np.attr("dtype")("float64"));
}

}  // namespace orvane::unified::py
