// E3COpen, the stream blink and eyelid model, and E3XBOpen, its cross-eye
// variant (a Python subclass of E3COpen).  The model itself lives in
// unified/eyes/blink_model.h; this file converts arguments, reaches the
// collaborators (eye map, eye noise, cross-eye calibration: native objects
// directly, anything else through their Python methods) and exposes the state.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "common/python/gc_slots.h"
#include "ar2_py.h"
#include "eye_arrays.h"
#include "numpy_arrays.h"
#include "numpy_random.h"
#include "unified/eyes/blink_model.h"
#include "unified/eyes/eyemap.h"
#include "unified/eyes/xcal.h"

namespace orvane::unified::py {

namespace {

using namespace nb::literals;

// ---- collaborators ---------------------------------------------------------

struct NativeEyeKeys final : EyeKeys {
    // A borrowed pointer into the Python EyeMap instance; the model object keeps `emap` alive for
    // as long as the core that owns this adapter.
    const EyeMap* em;
    explicit NativeEyeKeys(const EyeMap* e) : em(e) {}
    // The output is resized to two values per frame before the native map writes T key pairs into
    // it.
    void key(const double* f, std::size_t T, std::vector<double>& out) override {
        out.resize(T * 2);
        em->key(f, T, 1, out.data());
    }
};

// Copies the first two columns of a (T, >= 2) table.
void take_pairs(const Arr<double>& a, std::size_t T, const char* what, std::vector<double>& out) {
    // Only the row count and a minimum width are checked. For example, a (5, 3) table gives ten
    // values: columns 0 and 1 of each row, with the third column dropped.
    if (a.ndim() != 2 || a.shape[0] != T || a.shape[1] < 2)
        throw nb::value_error((std::string(what) + " must give a (T, 2) table of eye keys").c_str());
    out.resize(T * 2);
    const std::size_t w = a.shape[1];
    for (std::size_t t = 0; t < T; ++t) {
        out[t * 2] = a.data[t * w];
        out[t * 2 + 1] = a.data[t * w + 1];
    }
}

// The Python collaborators below are borrowed: the model object holds them
// (and reports them to the cycle collector) for as long as its core lives.

struct PyEyeKeys final : EyeKeys {
    nb::handle emap;
    explicit PyEyeKeys(nb::handle e) : emap(e) {}
    void key(const double* f, std::size_t T, std::vector<double>& out) override {
        // The T frame features go to the Python map as a fresh 1-D array, and whatever array-like
        // it returns is checked by `take_pairs`.
        nb::object r = emap.attr("key")(to_numpy(std::vector<double>(f, f + T), {T}));
        take_pairs(as_array<double>(r), T, "emap.key", out);
    }
};

struct PyNoiseRows final : EyeNoiseRows {
    nb::handle noise;
    explicit PyNoiseRows(nb::handle n) : noise(n) {}
    void rows(std::int64_t t0, std::int64_t t1, std::vector<double>& out, std::size_t& cols) override {
        // Asks for noise rows t0 to t1 - 1. Only the row count is checked here; the channel count
        // comes back through `cols`, and the whole table is copied row-major into `out`.
        auto a = as_array<double>(noise.attr("rows")(t0, t1));
        if (a.ndim() != 2 || static_cast<std::int64_t>(a.shape[0]) != t1 - t0)
            throw nb::value_error("noise.rows(t0, t1) must give a (t1 - t0, channels) table");
        cols = a.shape[1];
        out.assign(a.data, a.data + a.size());
    }
};

// The native cross-eye calibration: `keys` reads two values per frame from `kfl` and writes one
// key pair per frame, and `lev` writes one level per frame.
struct NativeCrossKeys final : CrossKeys {
    const XCal* xc;
    explicit NativeCrossKeys(const XCal* x) : xc(x) {}
    void keys(const double* kfl, std::size_t T, std::vector<double>& out) override {
        out.resize(T * 2);
        xc->keys(kfl, T, 2, out.data());
    }
    void lev(const double* p, std::size_t T, std::vector<double>& out) override {
        out.resize(T);
        xc->lev(p, T, 1, out.data(), 1);
    }
};

// The Python cross-eye calibration. Keys are passed as a (T, 2) array and must come back as a (T,
// >= 2) table.
struct PyCrossKeys final : CrossKeys {
    nb::handle xc;
    explicit PyCrossKeys(nb::handle x) : xc(x) {}
    void keys(const double* kfl, std::size_t T, std::vector<double>& out) override {
        nb::object r = xc.attr("keys")(to_numpy(std::vector<double>(kfl, kfl + 2 * T), {T, std::size_t{2}}));
        take_pairs(as_array<double>(r), T, "xc.keys", out);
    }
    void lev(const double* p, std::size_t T, std::vector<double>& out) override {
        // Only the element count is checked, so any shape holding T levels is accepted and read
        // flat.
        auto a = as_array<double>(xc.attr("lev")(to_numpy(std::vector<double>(p, p + T), {T})));
        if (a.size() != T) throw nb::value_error("xc.lev must give one level per key");
        out.assign(a.data, a.data + T);
    }
};

// ---- Python objects ----------------------------------------------------------

struct E3COpenPy {
    // Reads emap, noise and xc through borrowed handles; its generator is a
    // second hold on `rng`.
    std::unique_ptr<BlinkModel> core;
    // Held so that the read-only properties can return exactly what was given (or its converted
    // array) and so that the cycle collector can see every reference.
    nb::object g, emap, P, d, c, shift, noise, rng, B, V, aw;
    // Kept only for the `ehyst` property; the core receives its own copy in `build`.
    double ehyst = 0.95;

    // `refs` and `clear` both walk this list, so a new object field must be added here or the
    // collector will neither see it nor drop it.
    auto fields() { return std::array{&g, &emap, &P, &d, &c, &shift, &noise, &rng, &B, &V, &aw}; }
    std::vector<nb::handle> refs() {
        std::vector<nb::handle> out;
        for (nb::object* o : fields()) out.push_back(*o);
        // The core's generator is always the NumpyRandom made in `build`, which makes the cast
        // valid; its handle is a second reference to `rng` and is reported as well.
        if (core) out.push_back(static_cast<NumpyRandom&>(core->rng()).handle());
        return out;
    }
    void clear() {
        // The core goes first, because its Python collaborators hold borrowed handles that the
        // next line releases.
        core.reset();
        drop_refs(fields());
    }
};

struct E3XBOpenPy : E3COpenPy {
    nb::object xc;

    std::vector<nb::handle> refs() {
        // The base handles come first and `xc` is appended after them.
        std::vector<nb::handle> out = E3COpenPy::refs();
        out.push_back(xc);
        return out;
    }
    void clear() {
        // The base clear resets the core (and with it the PyCrossKeys borrowing `xc`) before `xc`
        // itself is dropped.
        E3COpenPy::clear();
        drop_refs(std::array{&xc});
    }
};

// Copies `size()` elements straight from `data`.
std::vector<double> flat(const Arr<double>& a) { return std::vector<double>(a.data, a.data + a.size()); }

// `a, b = item`, with the interpreter's unpacking errors.
std::pair<std::int64_t, std::int64_t> window(nb::handle item) {
    // Any iterable is materialised as a tuple first. A one-element window such as (3,) then fails
    // with "not enough values to unpack (expected 2, got 1)".
    nb::tuple t = nb::tuple(item);
    if (t.size() != 2) {
        const std::string msg = t.size() > 2 ? "too many values to unpack (expected 2)"
                                             : "not enough values to unpack (expected 2, got " +
                                                   std::to_string(t.size()) + ")";
        throw nb::value_error(msg.c_str());
    }
    return {py_int64(t[0], "a blink averaging window's start"),
            py_int64(t[1], "a blink averaging window's end")};
}

// Converts and checks every argument into a BlinkFit, an EyelidPath and the collaborators, builds
// the core, and only then writes `self`'s fields. An invalid `xc` handle selects the plain model;
// any valid one selects the cross-eye model.
void build(E3COpenPy* self, nb::handle g, nb::handle emap, nb::handle P, nb::handle d, nb::handle c,
           nb::handle seed, nb::handle shift, nb::handle noise, double ehyst, std::int64_t keep_onsets,
           nb::handle xc) {
    nb::module_ np = numpy();
    // P is stored as this float64 array, so the `P` property returns the converted array rather
    // than the caller's object.
    nb::object Pobj = np.attr("asarray")(P, "dtype"_a = "float64");
    auto Pa = as_array<double>(Pobj);

    // Seeds of any size reduce to the generator's 32-bit entropy (floored modulo).
    nb::object s = nb::steal(PyNumber_Long(seed.ptr()));
    if (!s.is_valid()) throw nb::python_error();
    // Python's `%` floors, so a seed of -1 becomes 4294967295 rather than a negative remainder.
    nb::object reduced = nb::steal(PyNumber_Remainder(s.ptr(), nb::int_(4294967296LL).ptr()));
    if (!reduced.is_valid()) throw nb::python_error();
    nb::object gen = default_rng(reduced);

    std::array<double, 2> rest{};
    std::unique_ptr<EyeKeys> keys;
    // An exact type test: a subclass of EyeMap falls to the Python path, so that an overridden
    // `key` is actually called.
    if (emap.type().is(nb::type<EyeMap>())) {  // a Python subclass keeps its own key()
        const EyeMap* em = nb::inst_ptr<EyeMap>(emap);
        rest = em->rest();
        keys = std::make_unique<NativeEyeKeys>(em);
    } else {
        nb::object r = emap.attr("rest");
        // A Python map needs only a `rest` with two indexable entries convertible to float.
        rest = {nb::cast<double>(r[0]), nb::cast<double>(r[1])};
        keys = std::make_unique<PyEyeKeys>(emap);
    }

    BlinkFit fit;
    // From here every blink-fit parameter is read off `g`'s attributes and copied, so later
    // changes to `g` do not reach the core.
    fit.k = py_int64(g.attr("k"), "k");
    fit.pre = flat(as_array<double>(g.attr("pre")));
    auto flut = as_array<bool>(g.attr("flut"));
    fit.flut.assign(flut.data, flut.data + flut.size());
    auto lib = as_array<double>(g.attr("lib"));
    // The library is L profiles of NX values each, stored flat.
    if (lib.ndim() != 2) throw nb::value_error("the blink library must be a table of profiles");
    fit.L = lib.shape[0];
    fit.NX = lib.shape[1];
    fit.lib = flat(lib);
    nb::object res = g.attr("res");
    nb::object Bobj = np.attr("asarray")(res["B"]);
    nb::object Vobj = np.attr("asarray")(res["V"]);
    auto B = as_array<double>(Bobj);
    auto V = as_array<double>(Vobj);
    // B is fixed at three rows of kEyeCols columns; V may be empty, which gives m = 0 noise rows.
    if (B.ndim() != 2 || B.shape[0] != 3 || B.shape[1] != kEyeCols)
        throw nb::value_error("residual B must be a 3 x 12 matrix");
    if (V.size() != 0 && (V.ndim() != 2 || V.shape[1] != kEyeCols))
        throw nb::value_error("residual V must have 12 columns");
    fit.B = flat(B);
    fit.V = flat(V);
    fit.m = V.size() == 0 ? 0 : V.shape[0];
    // Each noise channel has its row of V: an avatar whose counts differ is
    // refused here, not at its first release.
    if (const Ar2Noise* ar = ar2_of(noise); ar && ar->channels() != fit.m)
        throw nb::value_error(("residual V has " + std::to_string(fit.m) + " rows for " +
                               std::to_string(ar->channels()) + " AR(2) eye-noise channels")
                                  .c_str());
    nb::object aw = g.attr("aw");
    // Each averaging window is unpacked into a (start, end) pair with Python's unpacking errors.
    for (nb::handle item : aw) fit.aw.push_back(window(item));
    fit.REF = py_int64(g.attr("REF"), "REFRACT");
    fit.mu_x = flat(as_array<double>(g.attr("mu_x")));
    fit.sd_x = flat(as_array<double>(g.attr("sd_x")));
    fit.w = flat(as_array<double>(g.attr("w")));
    fit.b = nb::cast<double>(g.attr("b"));
    nb::object q = g.attr("q");
    // A None `q` leaves the fit's own default in place.
    if (!q.is_none()) fit.q = nb::cast<double>(q);

    auto da = as_array<double>(d);
    if (da.ndim() != 2) throw nb::value_error("the eyelid table d must be a table of delta rows");
    auto ca = as_array<double>(c);
    auto ua = as_array<double>(g.attr("u"));
    // The eyelid path takes d as its rows and columns, with c and u flattened.
    EyelidPath path(flat(da), da.shape[0], da.shape[1], flat(ca), flat(ua));

    BlinkModel::Collaborators co;
    co.rng = std::make_unique<NumpyRandom>(gen);
    co.emap = std::move(keys);
    // Noise is always read through its Python `rows(t0, t1)` method here, whatever its type.
    co.noise = std::make_unique<PyNoiseRows>(noise);
    // Converted as `float(shift)`, so ints, numpy scalars and objects defining `__float__` are all
    // accepted.
    nb::object shf = nb::steal(PyNumber_Float(shift.ptr()));  // float(shift), as the logit's sum takes it
    if (!shf.is_valid()) throw nb::python_error();
    const double sh = nb::cast<double>(shf);
    std::vector<double> Pv = flat(Pa);

    std::unique_ptr<BlinkModel> core;
    // E3COpen passes an empty handle; E3XBOpen always passes the handle it was given.
    if (xc.is_valid()) {
        std::unique_ptr<CrossKeys> cross;
        // As with the eye map, only an exact XCal is read natively; anything else goes through its
        // Python `keys` and `lev`.
        if (xc.type().is(nb::type<XCal>()))
            cross = std::make_unique<NativeCrossKeys>(nb::inst_ptr<XCal>(xc));
        else
            cross = std::make_unique<PyCrossKeys>(xc);
        core = std::make_unique<CrossBlinkModel>(std::move(fit), rest, std::move(Pv), std::move(path), sh, ehyst,
                                                 keep_onsets, std::move(co), std::move(cross));
    } else {
        core = std::make_unique<BlinkModel>(std::move(fit), rest, std::move(Pv), std::move(path), sh, ehyst,
                                            keep_onsets, std::move(co));
    }
    // Reached only when every check above has passed, so a failure leaves `self` untouched.
    self->core = std::move(core);
    self->g = nb::borrow(g);
    self->emap = nb::borrow(emap);
    self->P = Pobj;
    self->d = nb::borrow(d);
    self->c = nb::borrow(c);
    self->shift = nb::borrow(shift);
    self->noise = nb::borrow(noise);
    // The same generator that the core's NumpyRandom wraps, so the `rng` property draws from the
    // model's own stream.
    self->rng = gen;
    self->B = Bobj;
    self->V = Vobj;
    self->aw = aw;
    self->ehyst = ehyst;
}

std::vector<std::int64_t> eye_columns(nb::handle EYE4) {
    // EYE4 is any int64-convertible array of column indices, copied flat.
    auto e = as_array<std::int64_t>(EYE4);
    return std::vector<std::int64_t>(e.data, e.data + e.size());
}

nb::object release_tuple(BlinkModel::Release& r) {
    const std::size_t T = r.T;
    // The release's buffers are moved into numpy arrays: rows as (T, kMotionCols), and the left
    // and right indices as length-T vectors.
    return nb::make_tuple(to_numpy(std::move(r.rows), {T, kMotionCols}), to_numpy(std::move(r.sL), {T}),
                          to_numpy(std::move(r.sR), {T}));
}

template <class V>
nb::object vec(const V& v) {
    // Copies any sized container into a new 1-D numpy array.
    return to_numpy(std::vector<typename V::value_type>(v.begin(), v.end()), {v.size()});
}

}  // namespace

void bind_blink(nanobind::module_& m) {
    // `dynamic_attr` lets Python code add attributes. The GC slots use `refs` and `clear`, so the
    // collector can break cycles through the held objects.
    nb::class_<E3COpenPy>(m, "E3COpen", nb::dynamic_attr(), nb::type_slots(GcSlots<E3COpenPy>::slots),
                          "Blink and eyelid model of one stream: queues motion rows with blink features, "
                          "draws blink onsets from a logistic hazard, and releases rows with eyelid columns "
                          "and per-eye eye-bank indices.")
        .def(
            "__init__",
            [](E3COpenPy* self, nb::handle g, nb::handle emap, nb::handle P, nb::handle d, nb::handle c,
               nb::handle seed, nb::handle shift, nb::handle noise, double ehyst, std::int64_t keep_onsets) {
                E3COpenPy made;  // built aside: a failed construction leaves no half-made instance
                build(&made, g, emap, P, d, c, seed, shift, noise, ehyst, keep_onsets, nb::handle());
                // The finished object is moved into the storage Python allocated for `self`.
                new (self) E3COpenPy(std::move(made));
            },
            "g"_a.none(), "emap"_a.none(), "P"_a.none(), "d"_a.none(), "c"_a.none(), "seed"_a.none(),
            "shift"_a.none(), "noise"_a.none(), "ehyst"_a = 0.95, "keep_onsets"_a = 64)
        .def(
            "add",
            [](E3COpenPy& self, nb::handle rows, nb::handle fp, nb::handle fe) {
                // Rows are read as float32 and the features as float64. A 1-D `fp` means one
                // feature per frame; a 2-D `fp` means `shape[1]` features per frame. `fe` is
                // passed flat with its size.
                auto r = as_array<float>(rows);
                auto p = as_array<double>(fp);
                auto e = as_array<double>(fe);
                if (r.ndim() != 2) throw nb::value_error("add: rows must be a table of motion rows");
                if (p.ndim() != 1 && p.ndim() != 2)
                    throw nb::value_error("add: fp must be a vector or a table of per-frame features");
                const std::size_t fp_rows = p.shape[0];
                const std::size_t nfp = p.ndim() == 1 ? 1 : p.shape[1];
                self.core->add(r.data, r.shape[0], r.shape[1], p.data, nfp, fp_rows, e.data, e.size());
            },
            "rows"_a.none(), "fp"_a.none(), "fe"_a.none())
        .def("_f_need", [](E3COpenPy& self, std::int64_t hi) { self.core->f_need(hi); }, "hi"_a)
        .def("_hazard", [](E3COpenPy& self) { self.core->hazard(); })
        .def("_base",
             [](E3COpenPy& self) -> nb::object {
                 auto b = self.core->base();
                 // None when the core has nothing to process. Otherwise the result is the output
                 // rows, the (T, kEyeCols) residual table, the feature slice and `t1`.
                 if (!b) return nb::none();
                 const std::size_t T = b->T;
                 return nb::make_tuple(to_numpy(std::move(b->out), {T, kMotionCols}),
                                       to_numpy(std::move(b->Rr), {T, kEyeCols}),
                                       to_numpy(std::move(b->fslice), {T}), b->t1);
             })
        .def(
            "_eyes",
            [](E3COpenPy& self, nb::ndarray<float, nb::ndim<2>, nb::device::cpu> out, nb::handle Rr,
               nb::handle keys, nb::handle EYE4) {
                // `out` is written in place: `noconvert` refuses any array that would need a copy,
                // and its strides are passed through so that a strided float32 view works.
                const std::size_t T = out.shape(0);
                auto r = as_array<double>(Rr);
                if (r.ndim() != 2 || r.shape[0] != T || r.shape[1] != kEyeCols)
                    throw nb::value_error("_eyes: Rr must be a (T, 12) table");
                std::vector<double> k;
                take_pairs(as_array<double>(keys), T, "_eyes: keys", k);
                self.core->eyes(out.data(), T, out.shape(1), out.stride(0), out.stride(1), r.data, k.data(),
                                eye_columns(EYE4));
            },
            "out"_a.noconvert(), "Rr"_a.none(), "keys"_a.none(), "EYE4"_a.none())
        .def(
            "pop",
            [](E3COpenPy& self, nb::handle EYE4) -> nb::object {
                // The qualified name selects BlinkModel's own pop, even if this is an E3XBOpen
                // instance whose core is a CrossBlinkModel.
                auto r = self.core->BlinkModel::pop(eye_columns(EYE4));
                if (!r) return nb::none();
                return release_tuple(*r);
            },
            "EYE4"_a.none(),
            "Releases every queued row (float32 rows, left and right eye-bank indices), or None.")
        .def_prop_ro("g", [](E3COpenPy& s) { return s.g; })
        .def_prop_ro("emap", [](E3COpenPy& s) { return s.emap; })
        .def_prop_ro("P", [](E3COpenPy& s) { return s.P; })
        .def_prop_ro("d", [](E3COpenPy& s) { return s.d; })
        .def_prop_ro("c", [](E3COpenPy& s) { return s.c; })
        .def_prop_ro("shift", [](E3COpenPy& s) { return s.shift; })
        .def_prop_ro("ehyst", [](E3COpenPy& s) { return s.ehyst; })
        .def_prop_ro("noise", [](E3COpenPy& s) { return s.noise; })
        .def_prop_ro("rng", [](E3COpenPy& s) { return s.rng; })
        .def_prop_ro("pool_f", [](E3COpenPy& s) { return vec(s.core->pool_f()); })
        .def_prop_ro("pool_s", [](E3COpenPy& s) { return vec(s.core->pool_s()); })
        .def_prop_ro("NX", [](E3COpenPy& s) { return s.core->fit().NX; })
        .def_prop_ro("B", [](E3COpenPy& s) { return s.B; })
        .def_prop_ro("V", [](E3COpenPy& s) { return s.V; })
        .def_prop_ro("aw", [](E3COpenPy& s) { return s.aw; })
        .def_prop_ro("amin", [](E3COpenPy& s) { return s.core->amin(); })
        .def_prop_ro("f", [](E3COpenPy& s) { return vec(s.core->f()); })
        .def_prop_ro("fb", [](E3COpenPy& s) { return s.core->fb(); })
        .def_prop_ro("on",
                     [](E3COpenPy& s) {
                         nb::list l;
                         // The onsets are copied into a new list on every read.
                         for (auto v : s.core->on()) l.append(v);
                         return l;
                     })
        .def_prop_ro("n_on", [](E3COpenPy& s) { return s.core->n_on(); })
        .def_prop_ro("last", [](E3COpenPy& s) { return s.core->last(); })
        .def_prop_ro("th", [](E3COpenPy& s) { return s.core->th(); })
        .def_prop_ro("keep_onsets", [](E3COpenPy& s) { return s.core->keep_onsets(); })
        .def_prop_ro("cs_last",
                     [](E3COpenPy& s) -> nb::object {
                         // None until the model has a cs table; otherwise the last row, shaped (1,
                         // K).
                         if (!s.core->has_cs()) return nb::none();
                         return to_numpy(s.core->cs_last(), {std::size_t{1}, s.core->K()});
                     })
        .def_prop_ro("cs",
                     [](E3COpenPy& s) -> nb::object {
                         if (!s.core->has_cs()) return nb::none();
                         const std::size_t K = s.core->K();
                         // The flat cs buffer is shown as rows of K.
                         return to_numpy(s.core->cs(), {s.core->cs().size() / K, K});
                     })
        .def_prop_ro("cb", [](E3COpenPy& s) { return s.core->cb(); })
        .def_prop_ro("pend",
                     [](E3COpenPy& s) {
                         // Pending rows are flat in the core and shown as (n, kMotionCols).
                         return to_numpy(s.core->pend(), {s.core->pend().size() / kMotionCols, kMotionCols});
                     })
        .def_prop_ro("n", [](E3COpenPy& s) { return s.core->n(); })
        .def_prop_ro("done", [](E3COpenPy& s) { return s.core->done(); })
        .def_prop_ro("prev", [](E3COpenPy& s) { return s.core->prev(); });

    // Registered as a Python subclass of E3COpen, so every property and method above is inherited,
    // and only `__init__` and `pop` are replaced.
    nb::class_<E3XBOpenPy, E3COpenPy>(m, "E3XBOpen", nb::dynamic_attr(), nb::type_slots(GcSlots<E3XBOpenPy>::slots),
                                      "The blink and eyelid model for identities with a cross-eye calibration: "
                                      "calibrated eyelid columns and one eye-bank index per frame for both eyes.")
        .def(
            "__init__",
            [](E3XBOpenPy* self, nb::handle g, nb::handle emap, nb::handle P, nb::handle d, nb::handle c,
               nb::handle seed, nb::handle shift, nb::handle noise, double ehyst, std::int64_t keep_onsets,
               nb::handle xc) {
                E3XBOpenPy made;
                build(&made, g, emap, P, d, c, seed, shift, noise, ehyst, keep_onsets, xc);
                // `build` has already wrapped `xc` in the core's cross-eye collaborator; this
                // stored reference is what keeps that borrowed handle alive.
                made.xc = nb::borrow(xc);
                new (self) E3XBOpenPy(std::move(made));
            },
            "g"_a.none(), "emap"_a.none(), "P"_a.none(), "d"_a.none(), "c"_a.none(), "seed"_a.none(),
            "shift"_a.none(), "noise"_a.none(), "ehyst"_a = 0.95, "keep_onsets"_a = 64, nb::kw_only(),
            "xc"_a.none())
        .def(
            "pop",
            [](E3XBOpenPy& self, nb::handle EYE4) -> nb::object {
                auto r = self.core->pop(eye_columns(EYE4));
                if (!r) return nb::none();
                return release_tuple(*r);
            },
            "EYE4"_a.none(),
            "Releases every queued row (float32 rows, the shared eye-bank index and a copy of it), or None.")
        .def_prop_ro("xc", [](E3XBOpenPy& s) { return s.xc; });
}

}  // namespace orvane::unified::py
