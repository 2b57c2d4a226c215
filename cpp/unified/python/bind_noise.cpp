/*
 * Binds three noise sources to Python and adapts any Python noise object to the C++ NoiseSource
 * interface. NumpyNoise wraps a C++ noise core driven by a numpy generator. RecNoise replays
 * recorded values through the cursors ic, iu and ix. AR2Noise holds seeded AR(2) channels whose
 * buffered rows are exposed as read-only arrays. noise_source uses a NumpyNoise's C++ core
 * directly and calls any other object by its method names code, u and x0 with the interpreter lock
 * taken, while the refs functions report each object's generators to the cycle collector.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstring>

#include "bindings.h"
#include "common/python/gc_slots.h"
#include "ar2_py.h"
#include "noise_py.h"
#include "numpy_arrays.h"
#include "numpy_random.h"
#include "unified/assets/ar2.h"
#include "unified/assets/size_limits.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// ---- NumpyNoise ------------------------------------------------------------

std::unique_ptr<NumpyRandom> rng_from_generator(nb::object gen) { return std::make_unique<NumpyRandom>(std::move(gen)); }

// The cast relies on the core's generator being a NumpyRandom; the constructor and the rng setter
// here both install one through rng_from_generator.
NumpyRandom& numpy_rng(NumpyNoisePy& self) { return static_cast<NumpyRandom&>(self.core->rng()); }

std::int64_t length_arg(nb::handle n) {
    // Zero is accepted and yields an empty vector; only a negative count is rejected.
    const std::int64_t v = py_int64(n, "n");
    if (v < 0) throw nb::value_error("negative dimensions are not allowed");
    return v;
}

// The first row of pr as a contiguous float64 vector.
nb::object first_row(nb::handle pr) {
    // pr may be any array-like and is converted to float64 before row 0 is taken: a (2, 5) pr
    // gives a 5-value row, a 1-D pr gives a 0-d item and raises TypeError, and a 3-D pr gives a
    // 2-D row and raises ValueError.
    nb::object a = numpy().attr("asarray")(pr, "dtype"_a = "float64");
    nb::object p = py_getitem(a, nb::int_(0));
    const std::size_t nd = nb::cast<std::size_t>(p.attr("ndim"));
    if (nd == 0) throw nb::type_error("len() of unsized object");
    if (nd != 1) throw nb::value_error("p must be 1-dimensional");
    return np_contig(p, "float64");
}

// Copies exactly size-of-shape floats from v, so the caller must supply that many; the copy is
// skipped when the array is empty.
nb::object f32_vector(const float* v, std::vector<std::size_t> shape) {
    nb::object out = np_empty(shape, "float32");
    const std::size_t n = nb::cast<std::size_t>(out.attr("size"));
    if (n) std::memcpy(data_of<float>(out), v, n * sizeof(float));
    return out;
}

// ---- RecNoise --------------------------------------------------------------

struct RecNoisePy {
    // The three lists come from the recording; ic, iu and ix are the next read positions in codes,
    // us and x0s, each advanced only by its own method.
    nb::object codes, us, x0s;
    std::int64_t ic = 0, iu = 0, ix = 0;

    // refs and clear serve the garbage-collector slots: the Python references this object owns,
    // and dropping them.
    auto refs() { return std::array{&codes, &us, &x0s}; }
    void clear() { drop_refs(refs()); }
};

nb::object rec_item(nb::handle list, std::int64_t i) {
    // PySequence_GetItem returns a new reference, which is stolen; a negative index counts from
    // the end as in Python, and an out-of-range one raises the Python IndexError.
    PyObject* r = PySequence_GetItem(list.ptr(), Py_ssize_t(i));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object reshaped_f32(nb::handle item, nb::handle shape) {
    // The recorded item is converted to float32 and reshaped, so it must hold exactly as many
    // elements as the shape asks for.
    return numpy().attr("asarray")(item, "dtype"_a = "float32").attr("reshape")(shape);
}

// ---- the adapter -------------------------------------------------------------

class BorrowedNoise final : public NoiseSource {
public:
    // The Python owner is referenced so target_, which lives inside it, stays valid for the
    // adapter's lifetime; it sits on the heap so the destructor can release it explicitly after
    // taking the interpreter lock.
    BorrowedNoise(nb::object owner, NoiseSource* target) : owner_(new nb::object(std::move(owner))), target_(target) {}
    ~BorrowedNoise() override {
        nb::gil_scoped_acquire gil;
        delete owner_;
    }
    // Calls go straight to the C++ target; this adapter takes no interpreter lock itself.
    std::int64_t code(const double* p, std::size_t k) override { return target_->code(p, k); }
    float u() override { return target_->u(); }
    void x0(float* out, std::size_t n) override { target_->x0(out, n); }

private:
    nb::object* owner_;
    NoiseSource* target_;
};

class ByNameNoise final : public NoiseSource {
public:
    // Every method acquires the interpreter lock, so the adapter can be called from code that
    // released it.
    explicit ByNameNoise(nb::object obj) : obj_(new nb::object(std::move(obj))) {}
    ~ByNameNoise() override {
        nb::gil_scoped_acquire gil;
        delete obj_;
    }
    std::int64_t code(const double* p, std::size_t k) override {
        nb::gil_scoped_acquire gil;
        // The k values go in as a 1 x k float64 array, the shape NumpyNoise.code reads through
        // first_row.
        nb::object pr = np_empty({1, k}, "float64");
        if (k) std::memcpy(data_of<double>(pr), p, k * sizeof(double));
        return py_int64(obj_->attr("code")(pr), "the noise source's code");
    }
    float u() override {
        nb::gil_scoped_acquire gil;
        nb::object a = np_contig(obj_->attr("u")(), "float32");
        // Any shape holding exactly one value is accepted, for example the shape (1,) array
        // NumpyNoise.u returns.
        if (nb::cast<std::size_t>(a.attr("size")) != 1) throw nb::value_error("noise u() must give one value");
        return *data_of<const float>(a);
    }
    void x0(float* out, std::size_t n) override {
        nb::gil_scoped_acquire gil;
        // The result is read as contiguous float32, so a 1 x n array like NumpyNoise.x0 returns
        // passes as long as it holds n values.
        nb::object a = np_contig(obj_->attr("x0")(n), "float32");
        if (nb::cast<std::size_t>(a.attr("size")) != n)
            throw nb::value_error("noise x0(n) must give n values");
        if (n) std::memcpy(out, data_of<const float>(a), n * sizeof(float));
    }

private:
    nb::object* obj_;
};

// ---- AR2Noise ----------------------------------------------------------------

nb::object rows_array(const Ar2Rows& r) {
    // A rows x m view over the buffer, kept alive by the rows' owner.
    return readonly_view(r.data, {r.rows, r.m}, r.owner);
}

}  // namespace

// An empty handle is reported while core is null, so the collector visits nothing.
std::array<nb::handle, 1> NumpyNoisePy::refs() const {
    return {core ? static_cast<NumpyRandom&>(core->rng()).handle() : nb::handle()};
}

// One generator handle per channel, the same objects the AR2Noise rng property returns.
std::vector<nb::handle> Ar2NoisePy::refs() const {
    std::vector<nb::handle> out;
    if (core)
        for (std::size_t j = 0; j < core->channels(); ++j) out.push_back(static_cast<NumpyRandom&>(core->rng(j)).handle());
    return out;
}

std::unique_ptr<NoiseSource> noise_source(nb::object noise) {
    // A NumpyNoise takes the direct path through its C++ core, with the Python object held as the
    // owner; any other object, RecNoise included, is called by method name.
    if (nb::isinstance<NumpyNoisePy>(noise)) {
        NumpyNoisePy* p = nb::cast<NumpyNoisePy*>(noise);
        return std::make_unique<BorrowedNoise>(std::move(noise), p->core.get());
    }
    return std::make_unique<ByNameNoise>(std::move(noise));
}

Ar2Noise* ar2_of(nb::handle obj) {
    // Null for anything that is not an AR2Noise; the pointer is valid only while obj lives.
    if (!nb::isinstance<Ar2NoisePy>(obj)) return nullptr;
    return nb::cast<Ar2NoisePy*>(obj)->core.get();
}

void bind_noise(nb::module_& m) {
    nb::class_<NumpyNoisePy>(m, "NumpyNoise", nb::dynamic_attr(), nb::type_slots(GcSlots<NumpyNoisePy>::slots),
                             "Noise drawn from one seeded numpy generator: code(pr), u(), x0(n).")
        .def(
            "__init__",
            [](NumpyNoisePy* self, nb::handle seed) {
                // The seed goes through py_int before reaching default_rng.
                nb::object s = py_int(seed);
                new (self) NumpyNoisePy{std::make_unique<NumpyNoise>(rng_from_generator(default_rng(s)))};
            },
            "seed"_a)
        .def_prop_rw(
            "rng", [](NumpyNoisePy& self) { return numpy_rng(self).generator(); },
            [](NumpyNoisePy& self, nb::object gen) { self.core->set_rng(rng_from_generator(std::move(gen))); })
        .def(
            "code",
            [](NumpyNoisePy& self, nb::handle pr) {
                nb::object p = first_row(pr);
                const std::size_t k = nb::cast<std::size_t>(p.attr("size"));
                // The data pointer refers into p, which stays alive for the call.
                return self.core->code(data_of<const double>(p), k);
            },
            nb::arg("pr").none())
        .def("u",
             [](NumpyNoisePy& self) {
                 const float v = self.core->u();
                 // u is returned as a shape (1,) float32 array.
                 return f32_vector(&v, {1});
             })
        .def(
            "x0",
            [](NumpyNoisePy& self, nb::handle n) {
                const std::size_t len = std::size_t(length_arg(n));
                std::vector<float> v(len);
                self.core->x0(v.data(), len);
                // x0(n) is returned as shape (1, n).
                return f32_vector(v.data(), {1, len});
            },
            "n"_a);

    nb::class_<RecNoisePy>(m, "RecNoise", nb::dynamic_attr(), nb::type_slots(GcSlots<RecNoisePy>::slots),
                           "Noise replayed from a recording with entries 'code', 'u' and 'x0'.")
        .def(
            "__init__",
            [](RecNoisePy* self, nb::handle rec) {
                // Each entry is copied into a fresh list, so later changes to the recording's
                // sequences do not affect replay; a missing key or a non-sequence entry raises the
                // Python error.
                nb::object codes = nb::steal(PySequence_List(py_getitem(rec, "code").ptr()));
                if (!codes.is_valid()) throw nb::python_error();
                nb::object us = nb::steal(PySequence_List(py_getitem(rec, "u").ptr()));
                if (!us.is_valid()) throw nb::python_error();
                nb::object x0s = nb::steal(PySequence_List(py_getitem(rec, "x0").ptr()));
                if (!x0s.is_valid()) throw nb::python_error();
                new (self) RecNoisePy{codes, us, x0s};
            },
            "rec"_a)
        .def_rw("codes", &RecNoisePy::codes)
        .def_rw("us", &RecNoisePy::us)
        .def_rw("x0s", &RecNoisePy::x0s)
        .def_rw("ic", &RecNoisePy::ic)
        .def_rw("iu", &RecNoisePy::iu)
        .def_rw("ix", &RecNoisePy::ix)
        .def(
            "code",
            [](RecNoisePy& self, nb::handle pr) {
                // pr is ignored; the cursor advances only after a successful read, so an index
                // that fails can be read again at the same position.
                nb::object v = py_int(rec_item(self.codes, self.ic));
                ++self.ic;
                return v;
            },
            nb::arg("pr").none())
        .def("u",
             [](RecNoisePy& self) {
                 // Same shape (1,) as NumpyNoise.u.
                 nb::object v = reshaped_f32(rec_item(self.us, self.iu), nb::make_tuple(1));
                 ++self.iu;
                 return v;
             })
        .def(
            "x0",
            [](RecNoisePy& self, nb::handle n) {
                // Shape (1, n), so the recorded entry must hold n values.
                nb::object v = reshaped_f32(rec_item(self.x0s, self.ix), nb::make_tuple(1, n));
                ++self.ix;
                return v;
            },
            "n"_a);

    auto ar2 = nb::class_<Ar2NoisePy>(m, "AR2Noise", nb::dynamic_attr(), nb::type_slots(GcSlots<Ar2NoisePy>::slots),
                                      "Seeded AR(2) noise channels, rows addressed by absolute index.");
    // The block size is exposed as a class attribute.
    ar2.attr("BLOCK") = kAr2Block;
    ar2.def(
           "__init__",
           [](Ar2NoisePy* self, nb::handle res, nb::handle seed) {
               std::vector<Ar2Channel> ar;
               nb::object entries = py_getitem(res, "ar");
               // One channel per entry of res["ar"], each read from its a1, a2 and sig keys.
               for (nb::handle e : entries) {
                   Ar2Channel c;
                   c.a1 = py_float(py_getitem(e, "a1"));
                   c.a2 = py_float(py_getitem(e, "a2"));
                   c.sig = py_float(py_getitem(e, "sig"));
                   ar.push_back(c);
               }
               // One generator and a buffer column per channel: bounded before any is made.
               at_most(std::int64_t(ar.size()), limits::kNoiseChannels, "the number of AR(2) eye-noise channels");
               // (seed XOR 0x5A5A5A5A) mod 2**32 depends only on the seed's low 32 bits.
               PyObject* x = PyNumber_Xor(seed.ptr(), nb::int_(0x5A5A5A5A).ptr());
               // Python number operations keep a seed of any size or sign working as Python ints
               // would.
               if (!x) throw nb::python_error();
               nb::object xo = nb::steal(x);
               // The mask keeps the result within 0..2**32-1, so the uint32 cast cannot overflow;
               // r is a raw new reference and is released by hand.
               PyObject* r = PyNumber_And(xo.ptr(), nb::int_(0xFFFFFFFFu).ptr());
               if (!r) throw nb::python_error();
               const std::uint32_t base = nb::cast<std::uint32_t>(nb::handle(r));
               Py_DECREF(r);
               std::vector<std::unique_ptr<RandomSource>> rngs;
               // Channel j is seeded from the pair [base, j], so channels differ from each other
               // and each one is reproducible from the seed alone; three channels get [base, 0],
               // [base, 1] and [base, 2].
               for (std::size_t j = 0; j < ar.size(); ++j) {
                   nb::list s;  // default_rng([base, j])
                   s.append(base);
                   s.append(j);
                   rngs.push_back(NumpyRandom::from_seed(s));
               }
               new (self) Ar2NoisePy{std::make_unique<Ar2Noise>(std::move(ar), std::move(rngs))};
           },
           "res"_a, "seed"_a)
        .def(
            "_grow", [](Ar2NoisePy& self, std::int64_t upto) { self.core->grow(upto); }, "upto"_a)
        .def(
            "rows", [](Ar2NoisePy& self, std::int64_t t0, std::int64_t t1) { return rows_array(self.core->rows(t0, t1)); },
            "t0"_a, "t1"_a)
        .def_prop_ro("b0", [](Ar2NoisePy& self) { return self.core->b0(); })
        .def_prop_ro("buf", [](Ar2NoisePy& self) { return rows_array(self.core->buffer()); })
        .def_prop_ro("ar",
                     [](Ar2NoisePy& self) {
                         nb::list out;
                         for (const Ar2Channel& c : self.core->ar()) out.append(nb::make_tuple(c.a1, c.a2, c.sig));
                         return out;
                     })
        .def_prop_ro("state",
                     [](Ar2NoisePy& self) {
                         nb::list out;
                         // Each channel's two state values become a [y1, y2] list.
                         for (auto [y1, y2] : self.core->state()) {
                             nb::list s;
                             s.append(y1);
                             s.append(y2);
                             out.append(s);
                         }
                         return out;
                     })
        .def_prop_ro("rng", [](Ar2NoisePy& self) {
            nb::list out;
            for (std::size_t j = 0; j < self.core->channels(); ++j)
                out.append(static_cast<NumpyRandom&>(self.core->rng(j)).generator());
            return out;
        });
}

}  // namespace orvane::unified::py
