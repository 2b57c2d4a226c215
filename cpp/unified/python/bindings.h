#pragma once
// The unified renderer module defines its names in a fixed order; each concern
// binds its own, and module.cpp calls them in that order.
#include <nanobind/nanobind.h>

namespace orvane::unified::py {

void bind_constants(nanobind::module_& m);  // HOP, C, SWIN, TW, SP8, GROUPS, TBINS, RAD2DEG, BURN, ROT
void bind_seeds(nanobind::module_& m);  // _md5, item_seed, seed_of
void bind_feature_funcs(nanobind::module_& m);  // f16rt, zscore_native
void bind_bspline(nanobind::module_& m);  // _Np, bweights
void bind_tau(nanobind::module_& m);  // tau_feat
void bind_path_delta(nanobind::module_& m);  // path_delta
void bind_rotvec(nanobind::module_& m);  // rotvec_to_rotmat
void bind_session_factory(nanobind::module_& m);  // ort_session
void bind_trunk(nanobind::module_& m);  // LEGACY_TRUNK_CROP_R, trunk_exact
void bind_pack(nanobind::module_& m);  // Pack
void bind_e3params(nanobind::module_& m);  // E3Params
void bind_identity(nanobind::module_& m);  // Identity, cone
void bind_eyemap(nanobind::module_& m);  // EyeMap
void bind_xcal(nanobind::module_& m);  // XCal
void bind_noise(nanobind::module_& m);  // NumpyNoise, RecNoise, AR2Noise
void bind_enc(nanobind::module_& m);  // EncPair, Enc
void bind_dets(nanobind::module_& m);  // DetS
void bind_headl(nanobind::module_& m);  // HeadL
void bind_blink(nanobind::module_& m);  // E3COpen, E3XBOpen
void bind_retr(nanobind::module_& m);  // Retr
void bind_compose(nanobind::module_& m);  // compose, ROWS_L, ROWS_R
void bind_renderer(nanobind::module_& m);  // Renderer, _composite, pose_track (and Pack.stitch)

}  // namespace orvane::unified::py
