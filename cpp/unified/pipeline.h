#pragma once
// How one block of frames goes through the unified renderer, stage by stage.
// No C++ function runs a whole block: the unified engine
// (python/orvane/_p2u/engine.py, `_block_frames`) calls the module's objects
// in this order, and each stage's arithmetic lives in the header named here.
//
// Once per avatar (assets/):
//   Pack      host.json, host.npz and the graphs          assets/pack.h
//   Identity  the identity archive and its cone planes    assets/identity.h, assets/cone.h
//   seeds     every random stream seeded from the archive's digest
//                                                         assets/seeds.h, assets/noise.h, assets/ar2.h
//
// Per block of n frames (a whole number of motion tokens of C frames):
//   1. features  Enc.block: the audio window standardised, run through the
//                trunk and head graphs and sampled at each frame
//                                                         features/features.h
//   2. motion    per token, DetS.step (detail rows) then HeadL.step (head
//                rotation on B-spline control points); added to the pack's
//                base motion row                          motion/detail_motion.h,
//                                                         motion/head_rotation.h, motion/bspline.h
//   3. eyes      the blink model takes the rows with per-frame blink features
//                and releases them with their eye columns rewritten and the
//                eye-bank indices                         eyes/blink_model.h, eyes/eyemap.h,
//                                                         eyes/xcal.h, eyes/eyelid.h
//   4. retrieval Retr picks a bank entry per frame from the released rows'
//                keys, with hysteresis                    assets/retrieval.h
//   5. compose   compose: driving keypoints through the stitching layers
//                                                         compose/keypoints.h, compose/rotation.h
//                Renderer.inputs / Renderer.run: the motion and generator
//                graphs, then the warp, the crop pastes and 8-bit RGB
//                                                         compose/frame_renderer.h, compose/warp.h,
//                                                         compose/crops.h, compose/rgb8.h
#include "unified/assets/ar2.h"
#include "unified/assets/cone.h"
#include "unified/assets/identity.h"
#include "unified/assets/noise.h"
#include "unified/assets/pack.h"
#include "unified/assets/retrieval.h"
#include "unified/assets/seeds.h"
#include "unified/compose/crops.h"
#include "unified/compose/frame_renderer.h"
#include "unified/compose/keypoints.h"
#include "unified/compose/rgb8.h"
#include "unified/compose/rotation.h"
#include "unified/compose/warp.h"
#include "unified/eyes/blink_model.h"
#include "unified/eyes/eyelid.h"
#include "unified/eyes/eyemap.h"
#include "unified/eyes/xcal.h"
#include "unified/features/features.h"
#include "unified/motion/bspline.h"
#include "unified/motion/detail_motion.h"
#include "unified/motion/head_rotation.h"
