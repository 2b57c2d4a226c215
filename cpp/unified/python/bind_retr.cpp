/*
 * Wraps a retrieval core as the Python class Retr. On construction it reads bank_key, bank_proj,
 * bank_mu and bank_sd from the identity object, converts them to float64 tensors and builds a
 * shared Retrieval from them and a hysteresis value. The original Python objects stay on the
 * wrapper as read-write attributes. Calling the object turns a frames-by-features table into one
 * int64 index per frame, running the core without the GIL. The core's previous choice is exposed
 * as prev.
 */
#include "bindings.h"

#include <nanobind/stl/optional.h>

#include <array>

#include "common/python/gc_slots.h"

#include "py_arrays.h"
#include "unified/errors.h"
#include "unified/assets/retrieval.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// Python-side state beside the shared core; the five object fields are what refs() hands to
// drop_refs, so a new object field must be added there too.
struct RetrObject {
    std::shared_ptr<Retrieval> core;
    nb::object Kb, proj, mu, sd, hyst;

    auto refs() { return std::array{&Kb, &proj, &mu, &sd, &hyst}; }
    void clear() { drop_refs(refs()); }
};

Tensor<double> f64(nb::handle obj) {
    nb::object keep;
    return convert<double>(view_of(obj, keep));
}

std::optional<Tensor<double>> opt_f64(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return f64(obj);
}

void init_retr(RetrObject& r, nb::handle idn, nb::object hyst) {
    nb::object key = idn.attr("bank_key");
    nb::object proj = idn.attr("bank_proj");
    nb::object mu = idn.attr("bank_mu");
    nb::object sd = idn.attr("bank_sd");
    // hyst goes through Python's float(), so anything float() accepts works, and the original
    // object is kept as the hyst attribute.
    const double h = nb::cast<double>(nb::module_::import_("builtins").attr("float")(hyst));
    auto core = std::make_shared<Retrieval>(f64(key), opt_f64(proj), opt_f64(mu), f64(sd), h);
    r.core = core;
    // When the core projects the keys, Kb is a numpy view of the core's own buffer, kept alive by
    // a shared_ptr to the core. Otherwise it is the identity's bank_key object itself.
    r.Kb = core->projected() ? to_numpy(std::shared_ptr<const void>(core), core->Kb()) : key;
    r.proj = proj;
    r.mu = mu;
    r.sd = sd;
    r.hyst = std::move(hyst);
}

nb::object call_retr(RetrObject& r, nb::handle keys) {
    nb::object np = nb::module_::import_("numpy");
    nb::object q = np.attr("asarray")(keys, "dtype"_a = np.attr("float64"));
    nb::object keep;
    ArrayView v = view_of(q, keep);
    auto out = std::make_shared<Tensor<std::int64_t>>();
    // The empty case is tested before the axis check. A (3, 0) table has size 0 and two axes, so
    // it returns an empty index array without reaching the core. A non-empty (5,) input fails
    // below with "got 1 axes".
    if (v.size() == 0 && v.shape.size() <= 2) {
        // No frames: nothing is chosen and the previous choice stays.
        out->shape = {0};
        return to_numpy(std::shared_ptr<const void>(out), *out);
    }
    if (v.shape.size() != 2)
        throw ValueError("keys must be a table with one row per frame, got " + std::to_string(v.shape.size()) +
                         " axes");
    Tensor<double> Q = convert<double>(v);
    {
        // The core reads only the converted copy Q and writes into out, neither of which is a
        // Python object, so the GIL can be dropped.
        nb::gil_scoped_release unlocked;
        auto idx = (*r.core)(Q.data.data(), Q.shape[0], Q.shape[1]);
        const std::size_t n = idx.size();
        *out = Tensor<std::int64_t>({n}, std::move(idx));
    }
    return to_numpy(std::shared_ptr<const void>(out), *out);
}

}  // namespace

void bind_retr(nb::module_& m) {
    auto cls = nb::class_<RetrObject>(m, "Retr", nb::dynamic_attr(), nb::type_slots(GcSlots<RetrObject>::slots),
                                      "Bank retrieval with hysteresis over an identity's bank keys.");
    cls.def(
        "__init__",
        [](RetrObject* self, nb::handle idn, nb::object hyst) {
            // Built in a local first, so if init_retr throws, self is never constructed.
            RetrObject r;
            init_retr(r, idn, std::move(hyst));
            new (self) RetrObject(std::move(r));
        },
        "idn"_a, "hyst"_a = 0.85);
    cls.def("__call__", &call_retr, "keys"_a);
    using M = nb::object RetrObject::*;
    const std::pair<const char*, M> attrs[] = {
        {"Kb", &RetrObject::Kb}, {"proj", &RetrObject::proj}, {"mu", &RetrObject::mu},
        {"sd", &RetrObject::sd}, {"hyst", &RetrObject::hyst}};
    // Setting one of these replaces only the Python attribute; the core keeps the tensors it was
    // built from. Each setter accepts None.
    for (auto [name, mp] : attrs) {
        cls.def_prop_rw(
            name, [mp](RetrObject& s) { return s.*mp; },
            [mp](RetrObject& s, nb::object v) { s.*mp = std::move(v); }, nb::for_setter(nb::arg("value").none()));
    }
    // prev reads and writes the core's optional last choice directly; None clears it.
    cls.def_prop_rw(
        "prev", [](RetrObject& s) { return s.core->prev; },
        [](RetrObject& s, std::optional<std::int64_t> v) { s.core->prev = v; }, nb::arg("prev").none());
}

}  // namespace orvane::unified::py
