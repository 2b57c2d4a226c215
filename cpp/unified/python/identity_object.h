#pragma once
// The Python `Identity`: the core IdentityData (typed arrays for C++
// readers: the renderer, the keypoint composition, the retrieval) plus its
// Python attributes, numpy arrays over the core's storage.
#include <nanobind/nanobind.h>

#include <array>
#include <memory>

#include "common/python/gc_slots.h"

#include "unified/assets/identity.h"

namespace orvane::unified::py {

struct IdentityObject {
    std::shared_ptr<IdentityData> core;

    nanobind::object doc, src, idv, pose, shift, e_img, xcal_m;
    nanobind::object bank_key, bank_sd, bank_proj, bank_mu, roi_m, roi_e, r, planes;

    // Every Python attribute, for the cycle collector (`doc` is the caller's).
    auto fields() {
        return std::array{&doc, &src, &idv, &pose, &shift, &e_img, &xcal_m, &bank_key, &bank_sd,
                &bank_proj, &bank_mu, &roi_m, &roi_e, &r, &planes};
    }
    auto refs() { return fields(); }
    void clear() { drop_refs(fields()); }
};

// The core of a Python `Identity`, or nullptr when `obj` is not one.
const IdentityData* identity_core(nanobind::handle obj);

}  // namespace orvane::unified::py
