/*
 * Binds an asset pack. load_pack opens the pack directory through PackData, loads host.npz into
 * the core, and publishes the core's values as numpy arrays that share ownership of it. It then
 * builds the blink-model parameters from the fit file and the settings, and opens the ONNX
 * sessions. The steps keep a fixed order because later ones read earlier results: the flow session
 * depends on load_flow, and the trunk input and output names come from the open trunk session.
 * pack_core gives other bindings the C++ core behind a Pack, or null.
 */
#include "bindings.h"

#include <nanobind/stl/string.h>

#include "pack_object.h"
#include "py_arrays.h"
#include "session_factory.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

// Like identity_core, this returns nullptr without raising for anything that is not a Pack.
const PackData* pack_core(nb::handle obj) {
    PackObject* p = nullptr;
    if (!nb::try_cast(obj, p, false) || !p) return nullptr;
    return p->core.get();
}

namespace {

// Building from a pointer and a length keeps any embedded NUL characters in the path.
nb::str pystr(const std::string& s) { return nb::str(s.c_str(), s.size()); }

// Loading order of an asset pack; each step fails with its own error and a
// failure releases everything opened before it (the sessions with `pk`).
void load_pack(PackObject& pk, nb::object root, nb::object threads) {
    nb::module_ os = nb::module_::import_("os");
    nb::module_ host = nb::module_::import_("orvane._p2u.host");
    pk.root = root;
    // os.fsdecode turns a str, bytes or path-like root into text before it becomes a std::string.
    const std::string dir = nb::cast<std::string>(os.attr("fsdecode")(root));
    auto core = PackData::open(dir);
    // Each array made from the core below holds this owner, keeping the core's memory alive.
    std::shared_ptr<const void> owner = core;
    pk.core = core;
    pk.j = json_to_py(core->j);

    // The npz dict is kept as an attribute; members looks names up in it, both for load_arrays
    // here and for load_flow further on.
    pk.a = load_npz(pystr(path_join(dir, "host.npz")));
    MemberTable members(nb::borrow<nb::dict>(pk.a));
    core->load_arrays(members.lookup());
    pk.R = nb::int_(core->R);
    pk.F = nb::int_(core->F);
    pk.W_TOK = nb::int_(core->W_TOK);
    pk.det_dims = to_numpy(owner, core->det_dims);
    pk.DRV = to_numpy(owner, core->DRV);
    pk.EYE4 = to_numpy(owner, core->EYE4);
    pk.DRIVEN = to_numpy(owner, core->DRIVEN);
    pk.RKEY = to_numpy(owner, core->RKEY);
    pk.EYE_DIMS = to_numpy(owner, core->EYE_DIMS);
    pk.base69 = to_numpy(owner, core->base69);
    pk.W = to_numpy(owner, core->W);
    pk.P = to_numpy(owner, core->P);
    pk.d = to_numpy(owner, core->d);
    pk.c = to_numpy(owner, core->c);
    pk.pca_mu = to_numpy(owner, core->pca_mu);
    pk.pca_V = to_numpy(owner, core->pca_V);
    // h comes from the converted settings object, not from the core.
    pk.h = pk.j["head"];
    nb::list stw;
    // Each stitching layer becomes a (weight, bias) tuple, the form Pack.stitch reads from stw.
    for (const auto& [w, b] : core->stw) stw.append(nb::make_tuple(to_numpy(owner, w), to_numpy(owner, b)));
    pk.stw = stw;

    nb::object fit = json_to_py(read_json_file(path_join(dir, "e3fit.json")));
    nb::object cal = json_to_py(require(core->j, "e3_cal"));
    // E3Params receives the parsed e3fit.json and the settings' e3_cal entry.
    pk.e3 = host.attr("E3Params")(fit, cal);

    // threads passes through Python's int before each session is opened with it.
    nb::object t = nb::module_::import_("builtins").attr("int")(threads);
    // Each session is opened from the graph path the core gives for a role.
    auto open = [&](const char* role) { return module_ort_session(pystr(core->graph(role)), t); };
    pk.s_trunk = open("enc_trunk");
    pk.s_head = open("enc_head");
    pk.s_det = open("det");
    pk.s_hctx = open("head_ctx");
    pk.s_hdraw = open("head_draw");

    core->load_flow(members.lookup());
    pk.flow_dims = to_numpy(owner, core->flow_dims);
    // det_flow is opened only when the pack has flow; otherwise the attribute is None.
    pk.s_dflow = core->has_flow() ? open("det_flow") : nb::none();
    core->locate_renderer_graphs();
    pk.flow_D = nb::int_(core->flow_D);
    pk.motion_path = pystr(core->motion_path);
    pk.lite_path = pystr(core->lite_path);
    // The trunk's first input and output names come from the open session.
    pk.trunk_in = pk.s_trunk.attr("get_inputs")()[0].attr("name");
    pk.trunk_out = pk.s_trunk.attr("get_outputs")()[0].attr("name");
}

}  // namespace

void bind_pack(nb::module_& m) {
    auto cls = nb::class_<PackObject>(m, "Pack", nb::dynamic_attr(), nb::type_slots(GcSlots<PackObject>::slots),
                                      "An asset pack: settings, arrays, blink-model fit and ONNX sessions.");
    cls.def(
        "__init__",
        [](PackObject* self, nb::object root, nb::object threads) {
            PackObject pk;  // a failure releases it, and every session it opened, here
            load_pack(pk, std::move(root), std::move(threads));
            // Only a fully loaded pack is moved into self's storage.
            new (self) PackObject(std::move(pk));
        },
        "root"_a, nb::arg("threads").none() = 1);

    using M = nb::object PackObject::*;
    const std::pair<const char*, M> attrs[] = {
        {"root", &PackObject::root}, {"j", &PackObject::j}, {"a", &PackObject::a},
        {"R", &PackObject::R}, {"F", &PackObject::F}, {"W_TOK", &PackObject::W_TOK},
        {"det_dims", &PackObject::det_dims}, {"DRV", &PackObject::DRV}, {"EYE4", &PackObject::EYE4},
        {"DRIVEN", &PackObject::DRIVEN}, {"RKEY", &PackObject::RKEY}, {"EYE_DIMS", &PackObject::EYE_DIMS},
        {"base69", &PackObject::base69}, {"W", &PackObject::W}, {"P", &PackObject::P},
        {"d", &PackObject::d}, {"c", &PackObject::c}, {"pca_mu", &PackObject::pca_mu},
        {"pca_V", &PackObject::pca_V}, {"h", &PackObject::h}, {"stw", &PackObject::stw},
        {"e3", &PackObject::e3}, {"s_trunk", &PackObject::s_trunk}, {"s_head", &PackObject::s_head},
        {"s_det", &PackObject::s_det}, {"s_hctx", &PackObject::s_hctx}, {"s_hdraw", &PackObject::s_hdraw},
        {"flow_dims", &PackObject::flow_dims}, {"s_dflow", &PackObject::s_dflow},
        {"flow_D", &PackObject::flow_D}, {"motion_path", &PackObject::motion_path},
        {"lite_path", &PackObject::lite_path}, {"trunk_in", &PackObject::trunk_in},
        {"trunk_out", &PackObject::trunk_out},
    };
    for (auto [name, mp] : attrs) {
        // Setters accept None and replace only the Python attribute; the core keeps what it
        // loaded.
        cls.def_prop_rw(
            name, [mp](PackObject& s) { return s.*mp; },
            [mp](PackObject& s, nb::object v) { s.*mp = std::move(v); }, nb::for_setter(nb::arg("value").none()));
    }
}

}  // namespace orvane::unified::py
