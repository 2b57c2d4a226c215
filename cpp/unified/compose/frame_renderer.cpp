/*
 * Turns blocks of sampling grids into composed frames. Each frame's coarse grid is resized to
 * FRAME x FRAME, the bank crop and optionally both eye crops are located and pasted through it,
 * and the result becomes 8-bit RGB. Caller indices may be negative, counting from the end, and are
 * checked before any frame is touched. Frames run in turn on the reference path and across
 * OpenCV's threads otherwise, each borrowing a FrameScratch from a mutex-guarded pool through
 * Lease.
 */
#include "unified/compose/frame_renderer.h"

#include <cstring>
#include <string>

#include "unified/constants.h"
#include "unified/errors.h"

namespace orvane::unified {

// Example: size 5 accepts -5..4, with -1 giving 4, while 5 or -6 raise. Size 0 rejects every
// index.
std::size_t entry_index(std::int64_t i, std::size_t size) {
    const auto s = static_cast<std::int64_t>(size);
    if (i < -s || i >= s)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(size));
    return static_cast<std::size_t>(i < 0 ? i + s : i);
}

void gather_entries(const float* src, std::size_t count, std::size_t entry, const std::int64_t* idx,
                    std::size_t n, float* dst) {
    // Every index is checked before any copy, so a bad one raises with dst untouched.
    for (std::size_t t = 0; t < n; ++t) entry_index(idx[t], count);
    for (std::size_t t = 0; t < n; ++t)
        std::memcpy(dst + t * entry, src + entry_index(idx[t], count) * entry, entry * sizeof(float));
}

bool bank_keypoints(const float* b_x, std::size_t nb, std::size_t kb, const float* e_x, std::size_t ne,
                    std::size_t ke, const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR,
                    std::size_t n, float* xk) {
    // Each entry is kb keypoints of 3 floats. Eye indices are checked even when no frame uses
    // eyes.
    gather_entries(b_x, nb, kb * 3, sel, n, xk);
    for (std::size_t t = 0; t < n; ++t) entry_index(sL[t], ne), entry_index(sR[t], ne);
    bool any = false;
    // A frame takes eye keypoints only when one of its eye indices is positive; zero or negative
    // indices leave its gathered bank keypoints.
    for (std::size_t t = 0; t < n; ++t) any = any || sL[t] > 0 || sR[t] > 0;
    if (!any) return false;
    // Both keypoint counts must reach ROWS_R[1] + 1, checked once and only when some frame uses
    // eyes.
    const std::size_t need = static_cast<std::size_t>(ROWS_R[1]) + 1;
    if (kb < need || ke < need)
        throw IndexError("index " + std::to_string(ROWS_R[1]) + " is out of bounds for axis 1 with size " +
                         std::to_string(std::min(kb, ke)));
    for (std::size_t t = 0; t < n; ++t) {
        if (!(sL[t] > 0 || sR[t] > 0)) continue;
        const float* left = e_x + entry_index(sL[t], ne) * ke * 3;
        const float* right = e_x + entry_index(sR[t], ne) * ke * 3;
        float* dst = xk + t * kb * 3;
        // Rows in ROWS_L come from the left entry and rows in ROWS_R from the right, 3 floats
        // each. Both sets are copied even when only one index is positive.
        for (int r : ROWS_L) std::memcpy(dst + 3 * r, left + 3 * r, 3 * sizeof(float));
        for (int r : ROWS_R) std::memcpy(dst + 3 * r, right + 3 * r, 3 * sizeof(float));
    }
    return true;
}

void resize_grid(const CvOps& cv, const float* g, std::size_t gh, std::size_t gw, float* out) {
    cv.resize_linear(g, static_cast<int>(gh), static_cast<int>(gw), 2, out, static_cast<int>(FRAME),
                     static_cast<int>(FRAME));
}

// Converts planar n x 3 x h x w data to interleaved n x h x w x 3: the value at (i*3 + c)*plane +
// p moves to (i*plane + p)*3 + c, the layout the colour remap reads.
std::vector<float> images_hwc(const float* rgb, std::size_t n, std::size_t h, std::size_t w) {
    std::vector<float> out(n * h * w * 3);
    const std::size_t plane = h * w;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 0; p < plane; ++p)
            for (int c = 0; c < 3; ++c) out[(i * plane + p) * 3 + c] = rgb[(i * 3 + c) * plane + p];
    return out;
}

void FrameRenderer::set_bank(const float* rgb, std::size_t count, std::size_t h, std::size_t w,
                             const float* mask, std::size_t planes, std::size_t mh, std::size_t mw) {
    // bank_ is given bank_hwc_'s data pointer, so the copy is assigned first. Each mask plane is
    // mh*mw floats.
    bank_hwc_ = images_hwc(rgb, count, h, w);
    bank_ = CropSet{bank_hwc_.data(), count, h, w, mask, planes * mh * mw, mh, mw};
}

void FrameRenderer::set_eyes(const float* rgb, std::size_t count, std::size_t h, std::size_t w,
                             const float* left, std::size_t lplanes, const float* right, std::size_t rplanes,
                             std::size_t mh, std::size_t mw) {
    eye_hwc_ = images_hwc(rgb, count, h, w);
    // Left and right sets share one interleaved copy with its h and w, and differ only in their
    // mask planes.
    eyes_left_ = CropSet{eye_hwc_.data(), count, h, w, left, lplanes * mh * mw, mh, mw};
    eyes_right_ = CropSet{eye_hwc_.data(), count, h, w, right, rplanes * mh * mw, mh, mw};
}

FrameRenderer::FrameRenderer(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W)
    : warp_(g0, g1, g2, H, W) {}

// A frame's scratch, taken from the pool (or made) for as long as the lease
// lives.
class FrameRenderer::Lease {
public:
    // Takes the last pooled scratch or makes a new one. The pool ends up holding as many as ever
    // ran at once and is reused across blocks.
    explicit Lease(FrameRenderer& r) : r_(r) {
        std::lock_guard<std::mutex> lock(r_.pool_mu_);
        if (r_.pool_.empty()) {
            s_ = std::make_unique<FrameScratch>();
        } else {
            s_ = std::move(r_.pool_.back());
            r_.pool_.pop_back();
        }
    }
    ~Lease() {
        // Returning the scratch under the same lock lets other threads' leases take it.
        std::lock_guard<std::mutex> lock(r_.pool_mu_);
        r_.pool_.push_back(std::move(s_));
    }
    FrameScratch& get() { return *s_; }

private:
    FrameRenderer& r_;
    std::unique_ptr<FrameScratch> s_;
};

void FrameRenderer::each_frame(std::size_t n, CompositionPath path, const CvOps& cv,
                               const std::function<void(std::size_t, FrameScratch&)>& body) {
    // A lone frame stays on this thread, where OpenCV may still spread its
    // own calls over its threads.
    if (path == CompositionPath::reference || n <= 1) {
        // One lease serves every frame here, as they run in turn.
        Lease lease(*this);
        for (std::size_t b = 0; b < n; ++b) body(b, lease.get());
        return;
    }
    // Each frame gets its own lease, as frames may run on different threads at once. parallel_each
    // rethrows the lowest-indexed frame's exception after all have run.
    parallel_each(cv, static_cast<int>(n), [&](int b) {
        Lease lease(*this);
        body(static_cast<std::size_t>(b), lease.get());
    });
}

void FrameRenderer::warp_frame(const float* g512, float* out) {
    warp_.warp(g512, FRAME, FRAME, out, FRAME * FRAME, FRAME);
}

void FrameRenderer::warp_block(const float* grid64, std::size_t n, std::size_t gh, std::size_t gw, float* wrgb) {
    const CvOps& cv = cv_ops();
    const CompositionPath path = composition_path();
    each_frame(n, path, cv, [&](std::size_t b, FrameScratch& s) {
        resize_grid(cv, grid64 + b * gh * gw * 2, gh, gw, s.g512.data());
        // Frame b's grid starts b*gh*gw*2 floats in, and its output is 3 planes of FRAME*FRAME.
        warp_.warp(s.g512.data(), FRAME, FRAME, wrgb + b * 3 * FRAME * FRAME, FRAME * FRAME, FRAME, s.warp, path);
    });
}

template <class O>
void FrameRenderer::paste(O* frame, const CropSet& set, std::size_t i, const CropBox& box, CompositeWork& work) {
    // Planar frame: channel stride FRAME*FRAME, row stride FRAME, unit pixel stride. The mask row
    // stride is mw, so each mask plane is contiguous.
    FrameRef<O> ref{frame, static_cast<std::ptrdiff_t>(FRAME * FRAME), static_cast<std::ptrdiff_t>(FRAME), 1};
    paste_crop(ref, box, set.image(i), set.h, set.w, set.mask_plane(i), set.mh, set.mw, set.mw, work);
}

template <class O>
void FrameRenderer::finish_frame(O* frame, const float* gm, std::size_t gh, std::size_t gw, std::size_t bank,
                                 std::size_t left, std::size_t right, bool eyes, std::uint8_t* out,
                                 FrameScratch& s, const CvOps& cv, CompositionPath path) {
    // g is only a pointer here; resize_grid fills the buffer before any locate_crop reads it.
    const float* g = s.g512.data();
    resize_grid(cv, gm, gh, gw, s.g512.data());
    paste(frame, bank_, bank, locate_crop(g, FRAME, FRAME, roi_m, bank_.h, bank_.w, s.paste, path), s.paste);
    if (eyes) {
        // Both eye crops come from one image set and region: one box and one
        // pair of maps serve both pastes (the reference path finds them twice).
        const CropBox box = locate_crop(g, FRAME, FRAME, roi_e, eyes_left_.h, eyes_left_.w, s.eyes, path);
        paste(frame, eyes_left_, left, box, s.eyes);
        // On the reference path the right box is found again, refilling the s.eyes maps after the
        // left paste has used them; that argument is evaluated before this paste runs.
        paste(frame, eyes_right_, right,
              path == CompositionPath::reference
                  ? locate_crop(g, FRAME, FRAME, roi_e, eyes_right_.h, eyes_right_.w, s.eyes, path)
                  : box,
              s.eyes);
    }
    frame_to_rgb8(frame, FRAME * FRAME, out, path);
}

template <class O>
void FrameRenderer::finish_block(O* o, std::size_t n, const float* gm64, std::size_t gh, std::size_t gw,
                                 const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR, bool eyes,
                                 std::uint8_t* out) {
    for (std::size_t b = 0; b < n; ++b) {
        // All indices are checked before any frame is composed, so a bad one raises with no frame
        // written and the checks inside the loop then pass.
        entry_index(sel[b], bank_.count);
        if (eyes) entry_index(sL[b], eyes_left_.count), entry_index(sR[b], eyes_right_.count);
    }
    const CvOps& cv = cv_ops();
    const CompositionPath path = composition_path();
    each_frame(n, path, cv, [&](std::size_t b, FrameScratch& s) {
        const std::size_t left = eyes ? entry_index(sL[b], eyes_left_.count) : 0;
        const std::size_t right = eyes ? entry_index(sR[b], eyes_right_.count) : 0;
        // Frame b's planes and its RGB8 output both start b*3*FRAME*FRAME elements in.
        finish_frame(o + b * 3 * FRAME * FRAME, gm64 + b * gh * gw * 2, gh, gw, entry_index(sel[b], bank_.count),
                     left, right, eyes, out + b * 3 * FRAME * FRAME, s, cv, path);
    });
}

template void FrameRenderer::finish_block<float>(float*, std::size_t, const float*, std::size_t, std::size_t,
                                                 const std::int64_t*, const std::int64_t*, const std::int64_t*,
                                                 bool, std::uint8_t*);
template void FrameRenderer::finish_block<double>(double*, std::size_t, const float*, std::size_t, std::size_t,
                                                  const std::int64_t*, const std::int64_t*, const std::int64_t*,
                                                  bool, std::uint8_t*);

}  // namespace orvane::unified
