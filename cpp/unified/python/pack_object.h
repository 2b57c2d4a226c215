#pragma once
// The Python `Pack`: the core PackData (typed arrays and settings for C++
// readers) plus the Python-side attributes (the parsed documents, the archive
// map, the sessions, the blink-model parameters).  Other bindings of this
// module may take a `Pack` argument as `PackObject&` and read `core`.
#include <nanobind/nanobind.h>

#include <array>
#include <memory>

#include "common/python/gc_slots.h"

#include "unified/assets/pack.h"

namespace orvane::unified::py {

struct PackObject {
    std::shared_ptr<PackData> core;

    nanobind::object root, j, a, R, F, W_TOK;
    nanobind::object det_dims, DRV, EYE4, DRIVEN, RKEY, EYE_DIMS;
    nanobind::object base69, W, P, d, c, pca_mu, pca_V;
    nanobind::object h, stw, e3;
    nanobind::object s_trunk, s_head, s_det, s_hctx, s_hdraw;
    nanobind::object flow_dims, s_dflow, flow_D;
    nanobind::object motion_path, lite_path, trunk_in, trunk_out;

    // Every Python attribute, for the cycle collector.
    auto fields() {
        return std::array{&root, &j, &a, &R, &F, &W_TOK, &det_dims, &DRV, &EYE4, &DRIVEN, &RKEY, &EYE_DIMS,
                &base69, &W, &P, &d, &c, &pca_mu, &pca_V, &h, &stw, &e3, &s_trunk, &s_head, &s_det,
                &s_hctx, &s_hdraw, &flow_dims, &s_dflow, &flow_D, &motion_path, &lite_path, &trunk_in, &trunk_out};
    }
    auto refs() { return fields(); }
    void clear() { drop_refs(fields()); }
};

// The core of a Python `Pack`, or nullptr when `obj` is not one.
const PackData* pack_core(nanobind::handle obj);

}  // namespace orvane::unified::py
