/*
 * Exposes an identity archive to Python. load_identity reads an npz archive's named members and
 * hands views of them to IdentityData::load with the interpreter lock released. It then publishes
 * the core's arrays as attributes of the Python object, each numpy array sharing ownership of the
 * IdentityData core so its memory outlives the object if needed. identity_core lets other bindings
 * reach that C++ core from any Python handle. The module-level cone function computes cone planes
 * from an array-like outside the lock. The attributes are plain read-write slots, so reassigning
 * one from Python leaves unchanged the core that identity_core returns.
 */
#include "bindings.h"

#include "identity_object.h"
#include "py_arrays.h"
#include "unified/assets/cone.h"
#include "unified/errors.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

// Casting with conversion turned off means only real Identity instances pass; any other object
// gives nullptr instead of raising.
const IdentityData* identity_core(nb::handle obj) {
    IdentityObject* p = nullptr;
    if (!nb::try_cast(obj, p, false) || !p) return nullptr;
    return p->core.get();
}

namespace {

void load_identity(IdentityObject& idn, nb::handle npz, nb::object doc) {
    nb::dict members = load_npz(npz);
    MemberTable table(members);
    // Views of every member the identity reads, taken in its reading order
    // (so the first missing one is the one reported); the conversions and the
    // cone planes then run without the interpreter lock.
    std::vector<std::pair<std::string, ArrayView>> views;
    for (const char* name : {"src_kp_c", "src_R", "src_exp", "src_t", "src_scale", "src_x_s", "idv", "pose", "shift",
                             "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj", "bank_mu", "bank_roi", "eb_roi"})
        views.emplace_back(name, table(name));
    // These follow the fixed members; the r dict built at the end pairs core->r[i] with
    // IDENTITY_R_KEYS[i] by position.
    for (const char* name : IDENTITY_R_KEYS) views.emplace_back(name, table(name));
    std::shared_ptr<IdentityData> core;
    {
        nb::gil_scoped_release unlocked;
        // The lookup runs without the lock and does a linear search over the gathered views; a
        // name the loader asks for that was not gathered above raises KeyError carrying that name.
        core = IdentityData::load([&](const std::string& n) {
            for (auto& [k, v] : views)
                if (k == n) return v;
            throw KeyError(n);
        });
    }
    // The same core typed as an opaque owner, passed to every to_numpy below so each array keeps
    // the core's buffers alive after the Identity is gone.
    std::shared_ptr<const void> owner = core;
    idn.core = core;
    idn.doc = std::move(doc);
    nb::dict src;
    src["kp_c"] = to_numpy(owner, core->kp_c);
    src["R"] = to_numpy(owner, core->R);
    src["exp"] = to_numpy(owner, core->exp);
    src["t"] = to_numpy(owner, core->t);
    src["scale"] = nb::float_(core->scale);
    src["x_s"] = to_numpy(owner, core->x_s);
    idn.src = src;
    idn.idv = to_numpy(owner, core->idv);
    idn.pose = to_numpy(owner, core->pose);
    idn.shift = nb::float_(core->shift);
    idn.e_img = to_numpy(owner, core->e_img);
    // Members the core may lack (xcal_m, bank_proj, bank_mu) become None rather than empty arrays.
    idn.xcal_m = core->xcal_m ? to_numpy(owner, *core->xcal_m) : nb::none();
    idn.bank_key = to_numpy(owner, core->bank_key);
    idn.bank_sd = to_numpy(owner, core->bank_sd);
    idn.bank_proj = core->bank_proj ? to_numpy(owner, *core->bank_proj) : nb::none();
    idn.bank_mu = core->bank_mu ? to_numpy(owner, *core->bank_mu) : nb::none();
    idn.roi_m = to_numpy(owner, core->roi_m);
    idn.roi_e = to_numpy(owner, core->roi_e);
    nb::dict r;
    for (std::size_t i = 0; i < IDENTITY_R_KEYS.size(); ++i) r[IDENTITY_R_KEYS[i]] = to_numpy(owner, core->r[i]);
    idn.r = r;
    idn.planes = to_numpy(owner, core->planes);
}

}  // namespace

void bind_identity(nb::module_& m) {
    auto cls = nb::class_<IdentityObject>(m, "Identity", nb::dynamic_attr(), nb::type_slots(GcSlots<IdentityObject>::slots),
                                          "One avatar's identity archive in memory, with its cone planes.");
    cls.def(
        "__init__",
        [](IdentityObject* self, nb::object npz, nb::object doc) {
            // Loading into a local means a failure destroys the partial object and leaves self
            // unconstructed; only a fully loaded object is moved into self's storage.
            IdentityObject idn;
            load_identity(idn, npz, std::move(doc));
            new (self) IdentityObject(std::move(idn));
        },
        "npz"_a, nb::arg("doc").none());

    using M = nb::object IdentityObject::*;
    const std::pair<const char*, M> attrs[] = {
        {"doc", &IdentityObject::doc}, {"src", &IdentityObject::src}, {"idv", &IdentityObject::idv},
        {"pose", &IdentityObject::pose}, {"shift", &IdentityObject::shift}, {"e_img", &IdentityObject::e_img},
        {"xcal_m", &IdentityObject::xcal_m}, {"bank_key", &IdentityObject::bank_key},
        {"bank_sd", &IdentityObject::bank_sd}, {"bank_proj", &IdentityObject::bank_proj},
        {"bank_mu", &IdentityObject::bank_mu}, {"roi_m", &IdentityObject::roi_m},
        {"roi_e", &IdentityObject::roi_e}, {"r", &IdentityObject::r}, {"planes", &IdentityObject::planes},
    };
    // Each entry becomes a read-write property over its member pointer, and the setter accepts
    // None.
    for (auto [name, mp] : attrs) {
        cls.def_prop_rw(
            name, [mp](IdentityObject& s) { return s.*mp; },
            [mp](IdentityObject& s, nb::object v) { s.*mp = std::move(v); }, nb::for_setter(nb::arg("value").none()));
    }

    m.def(
        "cone",
        [](nb::handle P) {
            // keep receives the object backing the view, so v's data stays alive through the
            // unlocked computation.
            nb::object keep;
            ArrayView v = view_of(P, keep);
            auto out = std::make_shared<Tensor<float>>();
            {
                nb::gil_scoped_release unlocked;
                *out = cone(v);
            }
            // out is passed as the owner, tying the tensor's lifetime to the returned array.
            return to_numpy(std::shared_ptr<const void>(out), *out);
        },
        "P"_a, "Cone planes: the image and its second differences along x, y and both (N x 4C x H x W, float32).");
}

}  // namespace orvane::unified::py
