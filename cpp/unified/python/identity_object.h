#pragma once
// The Python `Identity`: the core IdentityData (typed arrays for C++
// readers: the renderer, the keypoint composition, the retrieval) plus its
// Python attributes, numpy arrays over the core's storage.
#include <nanobind/nanobind.h>

#include <memory>

#include "unified/identity.h"

namespace orvane::unified::py {

struct IdentityObject {
    std::shared_ptr<IdentityData> core;

    nanobind::object doc, src, idv, pose, shift, e_img, xcal_m;
    nanobind::object bank_key, bank_sd, bank_proj, bank_mu, roi_m, roi_e, r, planes;
};

// The core of a Python `Identity`, or nullptr when `obj` is not one.
const IdentityData* identity_core(nanobind::handle obj);

}  // namespace orvane::unified::py
