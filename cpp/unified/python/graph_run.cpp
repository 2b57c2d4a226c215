/*
 * Runs ONNX Runtime sessions for the bindings and checks them: it counts a graph's outputs against
 * what the caller unpacks, compares declared input shapes with what the caller will feed, and
 * tests whether float32 arithmetic with an array promotes to float64.
 */
#include "graph_run.h"

#include <string>

#include "numpy_arrays.h"
#include "unified/errors.h"
#include "unified/assets/size_limits.h"

namespace nb = nanobind;

namespace orvane::unified::py {

nb::list run_graph(nb::handle session, nb::handle feeds, std::size_t expected) {
    // None asks the runtime for every output in the graph's order, and list() turns whatever
    // sequence it returns into something countable.
    nb::object outs = session.attr("run")(nb::none(), feeds);
    nb::list list = nb::list(outs);
    const std::size_t n = nb::len(list);
    // With expected 2 and three outputs, the message is "too many values to unpack (expected 2)".
    if (n > expected) throw ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
    if (n < expected)
        throw ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                         std::to_string(n) + ")");
    return list;
}

void check_graph_input(nb::handle session, const GraphInput& want) {
    if (!nb::hasattr(session, "get_inputs")) return;
    for (nb::handle arg : session.attr("get_inputs")()) {
        // Only the input whose name equals want.input is checked, and the loop returns after it.
        if (!nb::getattr(arg, "name", nb::none()).equal(nb::str(want.input.c_str()))) continue;
        nb::object shape = nb::getattr(arg, "shape", nb::none());
        if (shape.is_none()) return;
        DeclaredShape declared;
        for (nb::handle d : shape) {
            std::int64_t v;
            // A free axis is declared by a name or by nothing.
            if (nb::isinstance<nb::int_>(d) && nb::try_cast(d, v, false)) declared.emplace_back(v);
            else declared.emplace_back(std::nullopt);
        }
        check_declared_input(want, declared);
        return;
    }
}

bool widens_float32(nb::handle arr) {
    nb::module_ np = numpy();
    nb::object t = np.attr("result_type")(np.attr("float32"), arr.attr("dtype"));
    // For example, int64 and float64 arrays give float64, while uint8 and float16 arrays give
    // float32.
    return t.equal(np.attr("dtype")("float64"));
}

}  // namespace orvane::unified::py
