/*
 * Drives one LiteRT signature through the Python interpreter wrapper's tensor views instead of
 * runner calls. bind() checks that the runner exposes the wrapper, subgraph and tensor indices and
 * that a view can be taken. prepare() then resizes, allocates and hands out raw input pointers,
 * invoke() runs the subgraph, and output0() reads the result. Each method takes its views afresh
 * and lets them go before returning, keeping only raw pointers.
 */
#include "litert_tensors.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <numeric>

namespace orvane::model_host::py {

using namespace nanobind::literals;

namespace {

// Element count of a shape, with a negative dimension counted as zero; {1, 36, 90, 52} gives
// 168480, and an empty shape gives 1.
std::size_t count_of(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::size_t{1},
                           [](std::size_t a, std::int64_t d) { return a * std::size_t(d < 0 ? 0 : d); });
}

}  // namespace

std::unique_ptr<SignatureTensors> SignatureTensors::bind(nb::handle runner) {
    // What a runner of this LiteRT keeps: the interpreter's native wrapper,
    // the signature's subgraph and its input and output tensor indices.
    for (const char* a : {"_interpreter_wrapper", "_subgraph_index", "_inputs", "_outputs"})
        if (!nb::hasattr(runner, a)) return nullptr;
    nb::object wrapper = runner.attr("_interpreter_wrapper");
    for (const char* a : {"tensor", "Invoke", "ResizeInputTensor", "AllocateTensors"})
        if (!nb::hasattr(wrapper, a)) return nullptr;
    auto s = std::unique_ptr<SignatureTensors>(new SignatureTensors());
    s->wrapper_ = wrapper;
    s->subgraph_ = nb::cast<int>(runner.attr("_subgraph_index"));
    bool has_output0 = false;
    // Only the output named output_0 is read; a signature without one is left to runner calls.
    for (nb::handle item : runner.attr("_outputs")) {
        if (nb::cast<std::string>(item[0]) == "output_0") {
            s->output0_ = nb::cast<int>(item[1]);
            has_output0 = true;
        }
    }
    if (!has_output0) return nullptr;
    nb::object inputs = runner.attr("_inputs");
    // Slots follow the runner's own input order, and prepare() matches callers to them by name,
    // not by position.
    for (nb::handle name : inputs) s->slots_.push_back({nb::cast<std::string>(name), nb::cast<int>(inputs[name]), {}, {}});
    // One view taken now shows that this LiteRT's views reach a signature's
    // subgraph.  Anything refused here is left to the runner calls, which
    // then report it as they always did.
    try {
        // Allocating first gives the test view real memory; the view is a temporary, so it is gone
        // before the wrapper is used again.
        wrapper.attr("AllocateTensors")(s->subgraph_);
        s->view(s->output0_);
    } catch (nb::python_error&) {
        return nullptr;
    }
    return s;
}

nb::object SignatureTensors::view(int index) { return wrapper_.attr("tensor")(wrapper_, index, subgraph_); }

std::vector<float*> SignatureTensors::prepare(const std::vector<Input>& inputs) {
    if (inputs.size() != slots_.size()) return {};
    std::vector<Slot*> order;
    for (const Input& in : inputs) {
        Slot* found = nullptr;
        for (Slot& s : slots_)
            if (s.name == in.name) found = &s;
        if (!found) return {};
        order.push_back(found);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Slot& s = *order[i];
        // The int32 shape array is rebuilt only when the shape changes, while the resize itself
        // still runs on every call.
        if (!s.shape_arg.is_valid() || s.shape != inputs[i].shape) {
            nb::list dims;
            for (std::int64_t d : inputs[i].shape) dims.append(d);
            s.shape_arg = nb::module_::import_("numpy").attr("array")(dims, "dtype"_a = "int32");
            s.shape = inputs[i].shape;
        }
        wrapper_.attr("ResizeInputTensor")(s.index, s.shape_arg, false, subgraph_);
    }
    // Allocation comes after every resize and may move the tensors, so the input views are taken
    // only after it.
    wrapper_.attr("AllocateTensors")(subgraph_);
    std::vector<float*> out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        nb::ndarray<float, nb::c_contig> a;
        // A tensor that is not C-contiguous float32, or whose element count differs from the
        // requested shape, sends the whole call back to the runner.
        if (!nb::try_cast(view(order[i]->index), a, false) || a.size() != count_of(inputs[i].shape)) return {};
        out.push_back(a.data());
    }
    return out;
}

void SignatureTensors::invoke() { wrapper_.attr("Invoke")(subgraph_); }

SignatureTensors::Output SignatureTensors::output0() {
    nb::object v = view(output0_);
    Output o;
    nb::ndarray<const float, nb::c_contig> a;
    // A non-float32 output is copied by numpy into o.copy, which keeps the converted data alive
    // for as long as the caller holds the Output.
    if (!nb::try_cast(v, a, false)) {
        o.copy = nb::module_::import_("numpy").attr("array")(v, "dtype"_a = "float32", "order"_a = "C");
        a = nb::cast<nb::ndarray<const float, nb::c_contig>>(o.copy, false);
    }
    o.data = a.data();
    o.size = a.size();
    for (std::size_t i = 0; i < a.ndim(); ++i) o.shape.push_back(a.shape(i));
    return o;
}

}  // namespace orvane::model_host::py
