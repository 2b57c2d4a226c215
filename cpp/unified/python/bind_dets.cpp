/*
 * Defines the Python class DetS around the core DetailMotion sampler. `__init__` standardises the
 * identity vector, checks the pack's sizes, its graph inputs and its mean and sd arrays, and then
 * builds the core with a generator seeded at 0 and an optional tape of recorded noise. Each `step`
 * takes one token of features and builds a PackDetGraphs, through which the core runs the pack's
 * det and det_flow graphs in Python. It returns the token's detail rows together with the det
 * graph's hidden output. The graphs' outputs pass through numpy casting and broadcasting before
 * they reach the core as float32 buffers.
 */
#include <nanobind/ndarray.h>

#include <array>
#include <cstring>
#include <memory>

#include "bindings.h"
#include "common/python/gc_slots.h"
#include "graph_run.h"
#include "numpy_arrays.h"
#include "numpy_random.h"
#include "unified/motion/detail_motion.h"
#include "unified/errors.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

struct DetSObject {
    // `rec` is None when no noise was given; otherwise it is the private list the tape pops from.
    nb::object pk, mu, sd, idt, rec, rng;
    // Its tape reads `rec`, held above; its generator is a second hold on `rng`.
    std::unique_ptr<DetailMotion> core;

    std::array<nb::handle, 7> refs() const {
        // The seventh entry is the core's generator, or an empty handle once the core has been
        // cleared.
        return {pk, mu, sd, idt, rec, rng, core ? static_cast<NumpyRandom&>(core->rng()).handle() : nb::handle()};
    }
    void clear() {
        // The core goes first, because its tape borrows `rec`.
        core.reset();
        drop_refs(std::array{&pk, &mu, &sd, &idt, &rec, &rng});
    }
};

// Recorded flow-noise vectors: the Python list `rec`, popped from the front,
// so a recording that runs out raises the list's own IndexError.  The list
// belongs to the sampler object, which outlives its core.
class ListTape final : public FlowTape {
public:
    explicit ListTape(nb::handle list) : list_(list) {}
    void take(float* out, std::size_t n) override {
        // Takes the oldest recorded vector. An item that does not hold exactly n values fails at
        // `reshape`.
        nb::object item = list_.attr("pop")(0);
        nb::object a = numpy().attr("asarray")(item, "dtype"_a = "float32").attr("reshape")(1, n);
        a = np_contig(a, "float32");
        // With n of zero, nothing is copied.
        if (n) std::memcpy(out, data_of<const float>(a), n * sizeof(float));
    }

private:
    nb::handle list_;
};

ColumnStat column_stat(nb::handle arr) {
    ColumnStat s;
    // `wide` records whether the array would widen float32, which is what later decides float64
    // output rows in `step`.
    s.wide = widens_float32(arr);
    // Any shape is flattened to one float64 vector.
    nb::object v = np_contig(numpy().attr("asarray")(arr).attr("reshape")(-1), "float64");
    const double* p = data_of<const double>(v);
    s.v.assign(p, p + nb::len(v));
    return s;
}

std::vector<std::int64_t> index_list(nb::handle obj) {
    // Any shape is flattened to int64 indices.
    nb::object v = np_contig(numpy().attr("asarray")(obj).attr("reshape")(-1), "int64");
    const std::int64_t* p = data_of<const std::int64_t>(v);
    return {p, p + nb::len(v)};
}

// The pack's det and det_flow graphs, looked up on the pack at every step.
class PackDetGraphs final : public DetGraphs {
public:
    PackDetGraphs(nb::handle pk, nb::handle idt) : pk_(pk), idt_(idt) {}

    // Re-read from the pack each time it is called, rather than cached.
    DetSettings settings() override {
        DetSettings s;
        s.W = py_int64(pk_.attr("W_TOK"), "det_window");
        s.F = py_int64(pk_.attr("F"), "det_F");
        s.det_dims = index_list(pk_.attr("det_dims"));
        s.flow_dims = index_list(pk_.attr("flow_dims"));
        s.flow_D = py_int64(pk_.attr("flow_D"), "det_flow_D");
        s.has_flow = !pk_.attr("s_dflow").is_none();
        return s;
    }

    void run_det(const DetInputs& in, std::size_t nd, std::vector<float>& xo) override {
        const std::size_t W = std::size_t(in.W), F = std::size_t(in.F);
        nb::dict feeds;
        // The token window's features and history are passed in the shapes the det graph takes:
        // (1, W * C, 3, 768) and (1, W, C * F).
        feeds["feat"] = new_array(in.feat.data(), {1, W * C, 3, 768}, "float32");
        feeds["hist"] = new_array(in.hist.data(), {1, W, C * F}, "float32");
        feeds["valid"] = new_array(reinterpret_cast<const bool*>(in.valid.data()), {1, W}, "bool");
        feeds["tokv"] = new_array(reinterpret_cast<const bool*>(in.tokv.data()), {1, W}, "bool");
        feeds["idv"] = idt_;
        nb::list outs = run_graph(pk_.attr("s_det"), feeds, 2);
        // The second output is kept as the hidden state; `run_flow` feeds it back and `hidden`
        // returns it.
        h_ = outs[1];
        // x[:, det_dims] = xo[0]: numpy's assignment casts and broadcasts.
        nb::module_ np = numpy();
        // The first batch entry is broadcast to C rows of nd values, so a single row, for example,
        // is repeated for each of the C frames.
        nb::object first = py_getitem(np.attr("asarray")(outs[0]), nb::int_(0));
        nb::object v = np.attr("broadcast_to")(np.attr("asarray")(first, "dtype"_a = "float32"),
                                               nb::make_tuple(C, nd));
        v = np_contig(v, "float32");
        xo.assign(data_of<const float>(v), data_of<const float>(v) + C * nd);
    }

    void run_flow(const float* x0, std::size_t flow_D, std::size_t nf, std::vector<float>& rows) override {
        nb::dict feeds;
        // Uses the hidden state left by the last `run_det` on this same object, so `run_det` must
        // come first.
        feeds["h"] = h_;
        feeds["x0"] = new_array(x0, {1, flow_D}, "float32");
        nb::list outs = nb::list(pk_.attr("s_dflow").attr("run")(nb::none(), feeds));
        nb::module_ np = numpy();
        // The flow output is viewed as rows of nf values, and only the first C of them are kept.
        nb::object r = np.attr("asarray")(outs[0]).attr("reshape")(-1, nf);
        r = py_getitem(r, nb::slice(0, C));
        nb::object v = np.attr("broadcast_to")(np.attr("asarray")(r, "dtype"_a = "float32"), nb::make_tuple(C, nf));
        v = np_contig(v, "float32");
        rows.assign(data_of<const float>(v), data_of<const float>(v) + C * nf);
    }

    // None until `run_det` has run.
    nb::object hidden() const { return h_; }

private:
    nb::handle pk_, idt_;
    nb::object h_;
};

std::int64_t flow_width(DetSObject& self) { return py_int64(self.pk.attr("flow_D"), "det_flow_D"); }

}  // namespace

void bind_dets(nb::module_& m) {
    nb::class_<DetSObject>(m, "DetS", nb::dynamic_attr(), nb::type_slots(GcSlots<DetSObject>::slots),
                           "Detail motion sampler: one token of C detail rows per step, autoregressive over "
                           "the pack's det window.")
        .def(
            "__init__",
            [](DetSObject* self, nb::object pk, nb::handle idv126, nb::handle noise) {
                // The det mean and sd are read from the pack's `a` mapping.
                nb::object a = pk.attr("a");
                nb::object mu = py_getitem(a, "det_mu");
                nb::object sd = py_getitem(a, "det_sd");
                // Standardised in the wider of the operand types, then float32.
                nb::module_ np = numpy();
                // (idv126 - det_id_mu) / det_id_sd, cast to float32 and given a leading batch axis
                // of 1.
                nb::object t = np.attr("subtract")(idv126, py_getitem(a, "det_id_mu"));
                t = np.attr("true_divide")(t, py_getitem(a, "det_id_sd"));
                nb::object idt = np.attr("expand_dims")(np.attr("asarray")(t).attr("astype")("float32"), 0);
                // The pack's sizes, against the bounds and the graphs, before
                // any window is built.
                const DetSettings s = PackDetGraphs(pk, idt).settings();
                check_det_sizes(s);
                for (const GraphInput& in : det_graph_inputs(s))
                    check_graph_input(pk.attr(in.role == "det" ? "s_det" : "s_dflow"), in);
                ColumnStat smu = column_stat(mu), ssd = column_stat(sd);
                check_det_arrays(s, smu, ssd);
                nb::object rec = nb::none();
                std::unique_ptr<FlowTape> tape;
                if (!noise.is_none()) {
                    // A copy, so that replaying leaves the caller's sequence intact.
                    rec = nb::steal(PySequence_List(noise.ptr()));
                    if (!rec.is_valid()) throw nb::python_error();
                    tape = std::make_unique<ListTape>(rec);
                }
                // The generator is always seeded with 0, so two samplers made from the same pack
                // draw the same stream.
                auto rng = NumpyRandom::from_seed(nb::int_(0));
                nb::object gen = rng->generator();
                auto core = std::make_unique<DetailMotion>(std::move(smu), std::move(ssd), std::move(rng), std::move(tape));
                // Placement-new into Python's storage, after every check has passed.
                new (self) DetSObject{pk, mu, sd, idt, rec, gen, std::move(core)};
            },
            "pk"_a, "idv126"_a, "noise"_a.none() = nb::none())
        .def_ro("pk", &DetSObject::pk)
        .def_ro("mu", &DetSObject::mu)
        .def_ro("sd", &DetSObject::sd)
        .def_ro("idt", &DetSObject::idt)
        .def_ro("rec", &DetSObject::rec)
        .def_ro("rng", &DetSObject::rng)
        .def_prop_ro("feats",
                     [](DetSObject& self) {
                         nb::list out;
                         for (const auto& f : self.core->feats())
                             out.append(new_array(f.data(), {1, C, 3, 768}, "float32"));
                         return out;
                     })
        .def_prop_ro("hist",
                     [](DetSObject& self) {
                         nb::list out;
                         for (const auto& h : self.core->hist()) out.append(new_array(h.data(), {h.size()}, "float32"));
                         return out;
                     })
        .def("_x0",
             [](DetSObject& self) {
                 // flow_D is bounded above by `limits::kFlowNoise`, and a negative width is
                 // refused with numpy's own message.
                 const std::int64_t n = at_most(flow_width(self), limits::kFlowNoise, "det_flow_D");
                 if (n < 0) throw ValueError("negative dimensions are not allowed");
                 std::vector<float> v(static_cast<std::size_t>(n));
                 self.core->x0(v.data(), v.size());
                 return new_array(v.data(), {1, v.size()}, "float32");
             })
        .def(
            "step",
            [](DetSObject& self, nb::handle feat4) {
                // Copied to contiguous float32 if needed, so that the core can read one packed
                // token of C × 3 × 768 values.
                nb::object f = np_contig(feat4, "float32");
                const auto shape = shape_of(f);
                if (shape != std::vector<std::size_t>{std::size_t(C), 3, 768})
                    throw ValueError("feat4 must hold one token of features, shape (4, 3, 768)");
                // A fresh adapter for each step, so the hidden state returned below is the one
                // from this step's det run.
                PackDetGraphs g(self.pk, self.idt);
                const DetRows r = self.core->step(g, data_of<const float>(f));
                nb::object rows;
                // Wide statistics give float64 rows; otherwise the values are narrowed to float32.
                if (r.wide) {
                    rows = new_array(r.v.data(), {std::size_t(C), r.F}, "float64");
                } else {
                    std::vector<float> v(r.v.begin(), r.v.end());
                    rows = new_array(v.data(), {std::size_t(C), r.F}, "float32");
                }
                return nb::make_tuple(rows, g.hidden());
            },
            "feat4"_a);
}

}  // namespace orvane::unified::py
