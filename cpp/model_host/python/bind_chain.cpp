/*
 * Exposes LitertChain to Python. It is built from tflite paths, a canon latent and a thread count,
 * and offers read-only fields, the canon as a NumPy array, a history helper and the run_* methods
 * that execute the signatures. A module-level switch selects zero-copy or copying runner calls for
 * chains built afterwards. build_dec_inputs is exposed as a free function.
 */
#include <nanobind/stl/string.h>

#include "bindings.h"
#include "litert_chain.h"

namespace orvane::model_host::py {

namespace nb = nanobind;

void bind_chain(nb::module_& m) {
    // _SIGS names the five signatures enc, tok14, step, dec16 and dec8 for Python callers.
    m.attr("_SIGS") = nb::make_tuple("enc", "tok14", "step", "dec16", "dec8");
    nb::class_<LitertChain>(m, "LitertChain")
        .def(nb::init<nb::handle, nb::handle, nb::handle>(), nb::arg("tflite_paths"), nb::arg("canon"),
             nb::arg("threads"))
        .def_ro("_its", &LitertChain::its)
        .def_ro("enc", &LitertChain::enc)
        .def_ro("tok", &LitertChain::tok)
        .def_ro("step", &LitertChain::step)
        .def_ro("dec16", &LitertChain::dec16)
        .def_ro("dec8", &LitertChain::dec8)
        .def_ro("_hist_key", &LitertChain::hist_key)
        .def_ro("_atok_key", &LitertChain::atok_key)
        .def_prop_ro("_zero_copy", &LitertChain::zero_copy)
        .def_prop_ro(
            "canon",
            [](nb::handle self) {
                // The array views the chain's own canon memory with no copy; its element type is
                // const float.
                const auto& c = nb::cast<LitertChain&>(self).canon();
                std::size_t shape[2] = {std::size_t(LC), std::size_t(PLANE)};
                // Passing self as the owner keeps the chain alive for as long as the array exists.
                return nb::ndarray<nb::numpy, const float>(c.data(), 2, shape, self);
            })
        .def("new_hist", &LitertChain::py_new_hist)
        .def_static("shift_hist", &py_shift_hist, nb::arg("h"), nb::arg("lat"))
        .def("run_enc", &LitertChain::py_run_enc, nb::arg("tempo"))
        .def("run_tok", &LitertChain::py_run_tok, nb::arg("feats"))
        .def("run_step", &LitertChain::py_run_step, nb::arg("hist"), nb::arg("atok"))
        .def("run_dec_frames", &LitertChain::py_run_dec_frames, nb::arg("xs"), nb::arg("n"))
        .def("run_dec_batch", &LitertChain::py_run_dec_batch, nb::arg("xs"), nb::arg("n"));
    // Chains built while this is off make the runner calls, which copy every
    // input and output; tests and benchmarks compare the two.
    m.def(
        "_litert_zero_copy",
        [](nb::object on) {
            // The previous setting is always returned, and None only queries: with zero copy on,
            // passing False returns True and turns it off.
            const bool was = litert_zero_copy();
            if (!on.is_none()) set_litert_zero_copy(nb::cast<bool>(on));
            return was;
        },
        nb::arg("on").none() = nb::none());
    // prev_lat may be None.
    m.def("build_dec_inputs", &py_build_dec_inputs, nb::arg("lats"), nb::arg("blk"), nb::arg("prev_lat").none());
}

}  // namespace orvane::model_host::py
