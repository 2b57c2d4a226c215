#pragma once
// One LiteRT signature driven through views of the interpreter's own tensor
// memory.  A signature runner call resizes the inputs to the arrays given,
// allocates, copies every input in, invokes, and returns a fresh copy of
// every output; for the decoder that is two copies and one new 57 MB array
// (mapped, faulted in and unmapped again) per call.  Here the same resizing
// and allocation run on every call, and then the caller writes the inputs
// and reads the output where the interpreter keeps them.
//
// The views are taken again after every allocation and are never left alive
// between calls: they always point at the memory in use, and they never pin
// the interpreter (LiteRT refuses invoke() and allocate_tensors() while a
// view of its memory is alive).
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::model_host::py {

namespace nb = nanobind;

class SignatureTensors {
public:
    // The signature behind a runner of ai_edge_litert, or null when this
    // LiteRT offers no views of a signature's tensors (the runner call is
    // then the only way).
    static std::unique_ptr<SignatureTensors> bind(nb::handle runner);

    struct Input {
        std::string name;
        std::vector<std::int64_t> shape;
    };
    // Resizes and allocates the inputs as a runner call with float32 arrays
    // of these shapes does, and returns where each input's values go, in the
    // order given.  Empty when the views cannot serve this call (other input
    // names or count, an input that is not float32 of that size); a runner
    // call then gives the result or the error.  The GIL must be held.
    std::vector<float*> prepare(const std::vector<Input>& inputs);

    // Runs the signature on the values written since prepare() (GIL held).
    void invoke();

    // "output_0" after invoke(): the interpreter's own float32 memory, valid
    // until the next call on the interpreter, or a float32 copy held by
    // `copy` when the tensor is of another type (GIL held).
    struct Output {
        const float* data = nullptr;
        std::size_t size = 0;
        std::vector<std::int64_t> shape;
        nb::object copy;
    };
    Output output0();

private:
    struct Slot {
        std::string name;
        int index = 0;
        std::vector<std::int64_t> shape;  // last size given, and its
        nb::object shape_arg;             // int32 array for ResizeInputTensor
    };
    nb::object view(int index);

    nb::object wrapper_;
    int subgraph_ = 0;
    int output0_ = 0;
    std::vector<Slot> slots_;
};

}  // namespace orvane::model_host::py
