/*
 * Binds the head-rotation generator HeadRotation as Python HeadL. The constructor reads integer
 * settings from pk.h and standardises the 129 identity values with the archive's h2l_id_mu and
 * h2l_id_sd; values 126..128 are the pose. It checks the settings, the hidden-state shape and each
 * graph input before anything is allocated, and starts the hidden state at zeros. Each step builds
 * a PackHeadIO that the core calls back. run_ctx runs s_hctx and replaces hid, code and the noise
 * calls query the noise source, and run_draw runs s_hdraw and converts its outputs into
 * increments. PackHeadIO carries g_, pr_, u_ and x0_ between those calls, so run_draw depends on
 * the earlier ones.
 */
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cmath>
#include <memory>

#include "bindings.h"
#include "common/python/gc_slots.h"
#include "graph_run.h"
#include "numpy_arrays.h"
#include "unified/errors.h"
#include "unified/motion/head_rotation.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// Python references the generator holds, plus the native core it owns; core is left out of refs
// because it is not a Python object.
struct HeadLObject {
    nb::object pk, noise, idt, pose_deg, hid;
    std::unique_ptr<HeadRotation> core;

    auto refs() { return std::array{&pk, &noise, &idt, &pose_deg, &hid}; }
    void clear() { drop_refs(refs()); }
};

std::int64_t setting(nb::handle h, const char* key) {
    // Error messages name the setting as head.<key>.
    return py_int64(py_getitem(h, key), std::string("head.") + key);
}

// numpy's reading of a shape: one length or a sequence of lengths.
std::vector<std::int64_t> shape_setting(nb::handle v, const char* what) {
    std::vector<std::int64_t> dims;
    // An int-like scalar gives one dimension: 64 gives {64}, while (2,1,64) gives {2,1,64}.
    if (PyObject* i = PyNumber_Index(v.ptr())) {
        dims.push_back(py_int64(nb::steal(i), what));
        return dims;
    }
    // Clears the error from the failed scalar conversion before trying v as a sequence; a
    // non-iterable v raises from the loop.
    PyErr_Clear();
    for (nb::handle d : v) {
        PyObject* i = PyNumber_Index(d.ptr());
        if (!i) throw nb::python_error();
        dims.push_back(py_int64(nb::steal(i), what));
    }
    return dims;
}

// A float32 scalar statistic of the archive.
float scalar_f32(nb::handle arr, const char* name) {
    nb::object v = np_contig(arr, "float32");
    // Any shape is accepted as long as it holds exactly one value.
    if (nb::cast<std::size_t>(v.attr("size")) != 1)
        throw ValueError(std::string("archive member ") + name + " must hold one value");
    return *data_of<const float>(v);
}

nb::object f32_scalar(float v) { return numpy().attr("float32")(v); }

// A writable numpy view of a cache (1 x positions x 3), kept alive with the
// generator that owns the cache.
nb::object cache_view(std::vector<float>& buf, nb::handle owner) {
    // Writes through the view go straight into the core's cache; owner keeps the HeadL object
    // alive while the view exists.
    std::size_t shape[3] = {1, buf.size() / 3, 3};
    return nb::ndarray<nb::numpy, float>(buf.data(), 3, shape, owner).cast();
}

nb::object window_view(const float* p, std::int64_t S, nb::handle owner) {
    // A read-only 1 x 1 x S x 3 view over the core's history window, used only while the graph
    // runs.
    std::size_t shape[4] = {1, 1, std::size_t(S), 3};
    return nb::ndarray<nb::numpy, const float>(p, 4, shape, owner).cast();
}

// Entries i = 0 .. n-1 along the second axis, each one point of 3 values.
HeadIncrements increments(nb::handle out, std::size_t n, const char* name) {
    nb::module_ np = numpy();
    nb::object a = np.attr("asarray")(out);
    const auto shape = shape_of(a);
    // Messages follow numpy's wording for the same indexing errors.
    if (shape.size() < 2)
        throw IndexError(std::string(name) + ": too many indices for array: array is " +
                         std::to_string(shape.size()) + "-dimensional, but 2 were indexed");
    if (shape[1] < n)
        throw IndexError(std::string(name) + ": index " + std::to_string(shape[1]) +
                         " is out of bounds for axis 1 with size " + std::to_string(shape[1]));
    // Takes the first n entries along axis 1 and moves that axis to the front, so reshape(n, -1)
    // gives one row per entry: shape (1,5,3) with n=4 becomes (4,1,3), then (4,3).
    nb::object sub = np.attr("moveaxis")(py_getitem(a, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                     nb::slice(std::size_t(0), n))),
                                         1, 0);
    nb::object v = np_contig(sub.attr("reshape")(n, -1), "float64");
    if (shape_of(v)[1] != 3) throw ValueError(std::string(name) + ": each increment must hold 3 values");
    HeadIncrements inc;
    // Read from the original array, since v is float64 after conversion.
    inc.wide = widens_float32(a);
    const double* p = data_of<const double>(v);
    inc.v.assign(p, p + n * 3);
    return inc;
}

// The pack's two head graphs and the caller's noise source, for one token.
class PackHeadIO final : public HeadIO {
public:
    // Holds handles borrowed for one step; owner is the Python HeadL that views are tied to.
    PackHeadIO(HeadLObject& self, nb::handle owner, nb::handle feat4, nb::handle h)
        : self_(self), owner_(owner), feat4_(feat4), h_(h) {}

    void run_ctx(const HeadCtxInputs& in) override {
        nb::module_ np = numpy();
        nb::dict feeds;
        // feat4 is reshaped to 1 x 1 x C x 3 x 768 and h is flattened to 1 x 1 x n.
        feeds["f"] = np.attr("asarray")(feat4_, "dtype"_a = "float32").attr("reshape")(1, 1, C, 3, 768);
        feeds["hh"] = np.attr("asarray")(h_, "dtype"_a = "float32").attr("reshape")(1, 1, -1);
        feeds["shist"] = window_view(in.shist, in.S, owner_);
        feeds["fhist"] = window_view(in.fhist, in.S, owner_);
        // Scalar inputs are copied into new arrays of the shapes the graph expects.
        feeds["lprev"] = new_array(&in.lprev, {1, 1}, "float32");
        feeds["tok"] = new_array(&in.tok, {1, 1}, "int64");
        feeds["idt"] = self_.idt;
        feeds["hid"] = self_.hid;
        feeds["pose_deg"] = self_.pose_deg;
        feeds["k0"] = new_array(&in.k0, {1}, "float32");
        // Three outputs: g is kept for run_draw, hid replaces the stored hidden state, and pr is
        // kept for code.
        nb::list outs = run_graph(self_.pk.attr("s_hctx"), feeds, 3);
        g_ = outs[0];
        self_.hid = outs[1];
        pr_ = outs[2];
    }

    // Uses pr_ from the latest run_ctx.
    std::int64_t code() override { return py_int64(self_.noise.attr("code")(pr_), "the noise source's code"); }
    void noise_u() override { u_ = self_.noise.attr("u")(); }
    void noise_x0(std::int64_t n) override { x0_ = self_.noise.attr("x0")(n); }

    HeadDrawOut run_draw(std::int64_t code, float lpn, std::size_t nkf, std::size_t nk) override {
        nb::dict feeds;
        feeds["g"] = g_;
        feeds["code"] = new_array(&code, {1}, "int64");
        feeds["u"] = u_;
        feeds["x0"] = x0_;
        feeds["lpn"] = new_array(&lpn, {1}, "float32");
        // Uses g_ from run_ctx and u_ and x0_ from the noise calls, so it must come after all of
        // them.
        nb::list outs = run_graph(self_.pk.attr("s_hdraw"), feeds, 3);
        HeadDrawOut d;
        d.dfa = increments(outs[0], nkf, "dfa");
        d.dsl = increments(outs[1], nk, "dsl");
        // lk is the first value of the flattened third output.
        nb::object lk = np_contig(py_getitem(numpy().attr("asarray")(outs[2]).attr("reshape")(-1), nb::slice(0, 1)),
                                  "float32");
        if (nb::len(lk) == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        d.lk = *data_of<const float>(lk);
        return d;
    }

private:
    // A reference, valid because PackHeadIO lives only for one step call.
    HeadLObject& self_;
    nb::handle owner_, feat4_, h_;
    nb::object g_, pr_, u_, x0_;
};

// Copies the core's C rows of 3 values into a new float64 array.
nb::object rows_array(const HeadRows& r) { return new_array(r.data(), {std::size_t(C), 3}, "float64"); }

}  // namespace

void bind_headl(nb::module_& m) {
    auto cls = nb::class_<HeadLObject>(m, "HeadL", nb::dynamic_attr(), nb::type_slots(GcSlots<HeadLObject>::slots),
                                       "Head-rotation generator: C rows of 3 values per token, a slow plus a fast "
                                       "B-spline over control points drawn by the pack's head graphs.");
    cls.def(
        "__init__",
        [](HeadLObject* self, nb::object pk, nb::handle idv129, nb::object noise, nb::handle cap_tokens,
           nb::handle keep_tokens) {
            nb::object h = pk.attr("h");
            HeadSettings s;
            s.p = setting(h, "p");
            s.nk = setting(h, "nk");
            s.S = setting(h, "S");
            s.D = setting(h, "D");
            s.pf = setting(h, "pf");
            s.nkf = setting(h, "nkf");
            s.ncode = setting(h, "ncode");
            s.Lc = setting(h, "Lc");

            nb::object a = pk.attr("a");
            nb::object iv = np_contig(numpy().attr("asarray")(idv129, "dtype"_a = "float64").attr("reshape")(1, -1),
                                      "float64");
            nb::object mu = np_contig(numpy().attr("asarray")(py_getitem(a, "h2l_id_mu")).attr("reshape")(-1), "float32");
            nb::object sd = np_contig(numpy().attr("asarray")(py_getitem(a, "h2l_id_sd")).attr("reshape")(-1), "float32");
            // reshape(1, -1) makes n the total count of identity values.
            const std::size_t n = nb::len(py_getitem(iv, nb::int_(0)));
            const std::size_t nmu = nb::len(mu), nsd = nb::len(sd);
            if (n != 129) throw ValueError("idv129 must hold 129 values");
            // mu and sd each hold one value per identity value or a single value used for all.
            if ((nmu != n && nmu != 1) || (nsd != n && nsd != 1))
                throw ValueError("h2l_id_mu and h2l_id_sd must hold one value per identity value");
            const double* ivp = data_of<const double>(iv);
            const float* mup = data_of<const float>(mu);
            const float* sdp = data_of<const float>(sd);
            std::vector<float> idt(n), pose(3);
            for (std::size_t i = 0; i < n; ++i)
                idt[i] = (float(ivp[i]) - mup[nmu == 1 ? 0 : i]) / sdp[nsd == 1 ? 0 : i];
            // The pose is the last three identity values, 126..128.
            for (std::size_t i = 0; i < 3; ++i) pose[i] = float(ivp[126 + i]);

            const float l_mu = scalar_f32(py_getitem(a, "h2l_l_mu"), "h2l_l_mu");
            const float l_sd = scalar_f32(py_getitem(a, "h2l_l_sd"), "h2l_l_sd");
            const std::int64_t cap = py_int64(cap_tokens, "cap_tokens");
            const std::int64_t keep = py_int64(keep_tokens, "keep_tokens");
            // Every size the settings declare is checked, against the bounds
            // and against the graphs, before the caches and the hidden state
            // are allocated.
            HeadRotation::check(s, cap, keep);
            const double eps = py_float(py_getitem(h, "eps"));
            // eps must be positive; NaN passes and makes lprev NaN. The message follows math.log.
            if (!(eps > 0.0) && !std::isnan(eps)) throw ValueError("math domain error");
            // The core starts with lprev = log(eps).
            const float lprev = float(std::log(eps));
            const std::vector<std::int64_t> hid_shape = shape_setting(py_getitem(h, "hid_shape"), "head.hid_shape");
            HeadRotation::check_hidden(hid_shape);
            for (const GraphInput& in : HeadRotation::graph_inputs(s, hid_shape))
                check_graph_input(pk.attr(in.role == "head_ctx" ? "s_hctx" : "s_hdraw"), in);
            // The hidden state starts as float32 zeros of the declared shape.
            nb::object hid = numpy().attr("zeros")(nb::tuple(nb::cast(hid_shape)), "dtype"_a = "float32");

            auto core = std::make_unique<HeadRotation>(s, lprev, l_mu, l_sd, cap, keep);
            // Member order matches the aggregate: pk, noise, idt, pose_deg, hid, core.
            new (self) HeadLObject{pk, noise, new_array(idt.data(), {1, n}, "float32"),
                                   new_array(pose.data(), {1, 3}, "float32"), hid, std::move(core)};
        },
        "pk"_a, "idv129"_a, "noise"_a.none(), "cap_tokens"_a = 1024, "keep_tokens"_a = 64);

    // Only hid is writable, so callers can reset or replace the hidden state.
    cls.def_ro("pk", &HeadLObject::pk)
        .def_ro("noise", &HeadLObject::noise)
        .def_ro("idt", &HeadLObject::idt)
        .def_ro("pose_deg", &HeadLObject::pose_deg)
        .def_rw("hid", &HeadLObject::hid);
    using Get = std::int64_t (*)(const HeadSettings&);
    // Captureless lambdas convert to the function pointer Get; each property below captures its
    // own getter.
    const std::pair<const char*, Get> settings[] = {
        {"p", [](const HeadSettings& s) { return s.p; }},     {"nk", [](const HeadSettings& s) { return s.nk; }},
        {"S", [](const HeadSettings& s) { return s.S; }},     {"D", [](const HeadSettings& s) { return s.D; }},
        {"pf", [](const HeadSettings& s) { return s.pf; }},   {"nkf", [](const HeadSettings& s) { return s.nkf; }},
        {"ncode", [](const HeadSettings& s) { return s.ncode; }}, {"Lc", [](const HeadSettings& s) { return s.Lc; }},
    };
    for (auto [name, get] : settings)
        cls.def_prop_ro(name, [get](HeadLObject& o) { return get(o.core->settings()); });
    // l_mu and l_sd are returned as numpy float32 scalars, matching how they were read.
    cls.def_prop_ro("l_mu", [](HeadLObject& o) { return f32_scalar(o.core->l_mu()); })
        .def_prop_ro("l_sd", [](HeadLObject& o) { return f32_scalar(o.core->l_sd()); })
        .def_prop_ro("cap", [](HeadLObject& o) { return o.core->cap(); })
        .def_prop_ro("keep", [](HeadLObject& o) { return o.core->keep(); })
        .def_prop_ro("nx0", [](HeadLObject& o) { return o.core->nx0(); })
        .def_prop_ro("k", [](HeadLObject& o) { return o.core->k(); })
        .def_prop_ro("kb", [](HeadLObject& o) { return o.core->kb(); })
        .def_prop_rw(
            "code", [](HeadLObject& o) { return o.core->code(); },
            [](HeadLObject& o, std::int64_t v) { o.core->set_code(v); })
        .def_prop_rw(
            "lprev", [](HeadLObject& o) { return f32_scalar(o.core->lprev()); },
            [](HeadLObject& o, nb::handle v) { o.core->set_lprev(scalar_f32(v, "lprev")); })
        .def_prop_ro("cps", [](HeadLObject& o) { return cache_view(o.core->cps(), nb::find(&o)); })
        .def_prop_ro("cpf", [](HeadLObject& o) { return cache_view(o.core->cpf(), nb::find(&o)); })
        .def("_compact", [](HeadLObject& o) { o.core->compact(); })
        .def(
            "_rows",
            [](HeadLObject& o, nb::handle buf, nb::handle n, nb::handle D, nb::handle p) {
                // buf is read as positions of 3 values, so its size must be a multiple of 3.
                nb::object b = np_contig(buf, "float32");
                const std::size_t size = nb::cast<std::size_t>(b.attr("size"));
                if (size % 3) throw ValueError("a control-point cache holds 3 values per position");
                return rows_array(o.core->rows(data_of<const float>(b), size / 3,
                                               py_int64(n, "n"), py_int64(D, "D"), py_int64(p, "p")));
            },
            "buf"_a, "n"_a, "D"_a, "p"_a)
        .def(
            "step",
            [](HeadLObject& o, nb::handle feat4, nb::handle h) {
                // nb::find gives the Python HeadL so history views passed to the graph keep it
                // alive; io exists only for this call.
                nb::object self = nb::find(&o);
                PackHeadIO io(o, self, feat4, h);
                return rows_array(o.core->step(io));
            },
            "feat4"_a, "h"_a);
}

}  // namespace orvane::unified::py
