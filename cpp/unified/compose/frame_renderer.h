#pragma once
// The per-block work of the frame renderer that happens between and after the
// two graphs: the bank keypoints with the eye rows of the eye bank, the
// bank-feature gather, resizing the motion grids to the frame, the cone warp
// of every frame, the crop pastes and the conversion to 8-bit RGB.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "unified/compose/composition_path.h"
#include "unified/compose/crops.h"
#include "unified/compose/cv_ops.h"
#include "unified/compose/rgb8.h"
#include "unified/compose/warp.h"

namespace orvane::unified {

inline constexpr std::size_t FRAME = 512;

// numpy's rule for an index into a first axis of `size` (negative counts from
// the end); IndexError outside.
std::size_t entry_index(std::int64_t i, std::size_t size);

// dst[t] = src[idx[t]] for n entries of `entry` floats each.
void gather_entries(const float* src, std::size_t count, std::size_t entry, const std::int64_t* idx,
                    std::size_t n, float* dst);

// Per-frame keypoints for the motion graph: the bank entry's keypoints, and on
// frames where an eye index is above 0 the rows 11 and 13 from the left-eye
// entry and rows 15 and 16 from the right-eye entry of the eye bank (entry 0,
// the open eye, for an eye whose index is 0).  b_x: nb x kb x 3, e_x:
// ne x ke x 3, xk: n x kb x 3, all float32 C order.  Returns whether any frame
// has an eye index above 0.
bool bank_keypoints(const float* b_x, std::size_t nb, std::size_t kb, const float* e_x, std::size_t ne,
                    std::size_t ke, const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR,
                    std::size_t n, float* xk);

// Resizes one gh x gw x 2 grid to FRAME x FRAME x 2 (bilinear, OpenCV's
// pixel-centre alignment).
void resize_grid(const CvOps& cv, const float* g, std::size_t gh, std::size_t gw, float* out);

// Entries of crops: channels-last images (count x h x w x 3) and plane 0 of
// each entry's mask (count x planes x mh x mw, C order), read in place.
struct CropSet {
    const float* rgb_hwc = nullptr;
    std::size_t count = 0, h = 0, w = 0;
    const float* mask = nullptr;
    std::size_t mask_entry = 0, mh = 0, mw = 0;

    const float* image(std::size_t i) const { return rgb_hwc + i * h * w * 3; }
    const float* mask_plane(std::size_t i) const { return mask + i * mask_entry; }
};

// count x 3 x h x w (C order) to count x h x w x 3.
std::vector<float> images_hwc(const float* rgb, std::size_t count, std::size_t h, std::size_t w);

class FrameRenderer {
public:
    // The cone planes' three 4-channel images (H x W x 4 each) must outlive
    // the renderer, as must the masks of the crop sets.
    FrameRenderer(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W);

    // Crop images are made channels-last here, once; masks stay where they are.
    // Masks: count x planes x mh x mw float32, C order; images count x 3 x h x w.
    void set_bank(const float* rgb, std::size_t count, std::size_t h, std::size_t w, const float* mask,
                  std::size_t planes, std::size_t mh, std::size_t mw);
    void set_eyes(const float* rgb, std::size_t count, std::size_t h, std::size_t w, const float* left,
                  std::size_t lplanes, const float* right, std::size_t rplanes, std::size_t mh, std::size_t mw);
    Roi roi_m, roi_e;

    // One frame's warped source image (3 x FRAME x FRAME, channels first).
    void warp_frame(const float* g512, float* out);
    // Resizes each frame's grid (n x gh x gw x 2) and warps it into wrgb
    // (n x 3 x FRAME x FRAME).
    void warp_block(const float* grid64, std::size_t n, std::size_t gh, std::size_t gw, float* wrgb);
    // Pastes, per frame in order, the bank crop and, when `eyes`, the left and
    // then the right eye-bank crop into `o` (n x 3 x FRAME x FRAME) in place,
    // and converts each frame to bytes in `out` (n x FRAME x FRAME x 3).
    // Indices are checked before anything is written.
    template <class O>
    void finish_block(O* o, std::size_t n, const float* gm64, std::size_t gh, std::size_t gw,
                      const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR, bool eyes,
                      std::uint8_t* out);

private:
    // What one frame in work needs; one per thread at work, kept for the
    // next block.
    struct FrameScratch {
        std::vector<float> g512 = std::vector<float>(FRAME * FRAME * 2);
        WarpScratch warp;
        CompositeWork paste, eyes;
    };
    class Lease;

    ConeWarp warp_;
    std::vector<float> bank_hwc_, eye_hwc_;
    CropSet bank_, eyes_left_, eyes_right_;  // the eye sets share eye_hwc_
    std::mutex pool_mu_;
    std::vector<std::unique_ptr<FrameScratch>> pool_;

    // Frame b of a block on its own: the body of the per-frame loops.
    template <class O>
    void finish_frame(O* frame, const float* gm, std::size_t gh, std::size_t gw, std::size_t bank, std::size_t left,
                      std::size_t right, bool eyes, std::uint8_t* out, FrameScratch& s, const CvOps& cv,
                      CompositionPath path);
    template <class O>
    void paste(O* frame, const CropSet& set, std::size_t i, const CropBox& box, CompositeWork& work);
    // Runs body(b, scratch) for every frame: in order on this thread on the
    // reference path, else spread over OpenCV's threads.
    void each_frame(std::size_t n, CompositionPath path, const CvOps& cv,
                    const std::function<void(std::size_t, FrameScratch&)>& body);
};

}  // namespace orvane::unified
