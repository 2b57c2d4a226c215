/*
 * Produces rendered frames from an avatar bank. Free helpers check and gather indexed entries,
 * overlay eye keypoints from an eye bank onto bank keypoints, resize a coarse warp grid to FRAME x
 * FRAME, and convert planar frames to interleaved 8-bit RGB. FrameRenderer holds the bank and eye
 * images in interleaved layout, a warper built from three grids, and one FRAME-sized grid buffer
 * g512_. warp_block and paste_block refill that buffer for each frame before using it. set_bank,
 * and set_eyes when eyes are pasted, must run before paste_block.
 */
#include "frame_renderer.h"

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>

#include "constants.h"
#include "errors.h"

namespace orvane::unified {

std::size_t entry_index(std::int64_t i, std::size_t size) {
    const auto s = static_cast<std::int64_t>(size);
    // Negative indices count from the end: with size 5, indices -5 to 4 are valid and -1 becomes
    // 4. Anything else throws IndexError.
    if (i < -s || i >= s)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(size));
    return static_cast<std::size_t>(i < 0 ? i + s : i);
}

void gather_entries(const float* src, std::size_t count, std::size_t entry, const std::int64_t* idx,
                    std::size_t n, float* dst) {
    // Every index is checked before any copy, so an out-of-range index leaves dst untouched.
    for (std::size_t t = 0; t < n; ++t) entry_index(idx[t], count);
    for (std::size_t t = 0; t < n; ++t)
        std::memcpy(dst + t * entry, src + entry_index(idx[t], count) * entry, entry * sizeof(float));
}

bool bank_keypoints(const float* b_x, std::size_t nb, std::size_t kb, const float* e_x, std::size_t ne,
                    std::size_t ke, const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR,
                    std::size_t n, float* xk) {
    gather_entries(b_x, nb, kb * 3, sel, n, xk);
    // The eye indices are checked even for frames that will not be overlaid.
    for (std::size_t t = 0; t < n; ++t) entry_index(sL[t], ne), entry_index(sR[t], ne);
    bool any = false;
    // Only a positive index asks for an overlay; 0 and negative indices leave a frame's bank
    // keypoints as gathered. If no frame asks, the function returns false.
    for (std::size_t t = 0; t < n; ++t) any = any || sL[t] > 0 || sR[t] > 0;
    if (!any) return false;
    const std::size_t need = static_cast<std::size_t>(ROWS_R[1]) + 1;
    if (kb < need || ke < need)
        throw IndexError("index " + std::to_string(ROWS_R[1]) + " is out of bounds for axis 1 with size " +
                         std::to_string(std::min(kb, ke)));
    for (std::size_t t = 0; t < n; ++t) {
        if (!(sL[t] > 0 || sR[t] > 0)) continue;
        const float* left = e_x + entry_index(sL[t], ne) * ke * 3;
        const float* right = e_x + entry_index(sR[t], ne) * ke * 3;
        float* dst = xk + t * kb * 3;
        // A frame with just one positive index still copies both eyes' rows, and the other eye's
        // rows come from the entry that index 0 (or a negative index) selects.
        for (int r : ROWS_L) std::memcpy(dst + 3 * r, left + 3 * r, 3 * sizeof(float));
        for (int r : ROWS_R) std::memcpy(dst + 3 * r, right + 3 * r, 3 * sizeof(float));
    }
    return true;
}

void resize_grid(const float* g, std::size_t gh, std::size_t gw, float* out) {
    // The grid is wrapped without a copy as a two-channel float matrix; const_cast is needed
    // because cv::Mat takes non-const data, and resize only reads src.
    const cv::Mat src(static_cast<int>(gh), static_cast<int>(gw), CV_32FC2, const_cast<float*>(g));
    // dst wraps out at the target size and type, so cv::resize writes straight into the caller's
    // buffer.
    cv::Mat dst(static_cast<int>(FRAME), static_cast<int>(FRAME), CV_32FC2, out);
    cv::resize(src, dst, cv::Size(static_cast<int>(FRAME), static_cast<int>(FRAME)), 0, 0, cv::INTER_LINEAR);
}

template <class T>
void frames_to_rgb8(const T* o, std::size_t n, std::size_t H, std::size_t W, std::uint8_t* out) {
    const std::size_t plane = H * W;
    for (std::size_t f = 0; f < n; ++f) {
        const T* src = o + f * 3 * plane;
        std::uint8_t* dst = out + f * 3 * plane;
        for (std::size_t p = 0; p < plane; ++p) {
            for (int c = 0; c < 3; ++c) {
                T v = src[c * plane + p];
                // Values are clamped to [-1, 1] and mapped to [0, 255]. For example, 0 becomes
                // 127.5, which nearbyint rounds to 128; -1 becomes 0 and 1 becomes 255.
                v = v < T(-1) ? T(-1) : (v > T(1) ? T(1) : v);
                v = std::nearbyint((v + T(1)) * T(127.5));  // default rounding: halves to even
                v = v < T(0) ? T(0) : (v > T(255) ? T(255) : v);
                // A NaN fails every comparison in both clamps, so the v == v test is what turns it
                // into 0.
                dst[3 * p + c] = v == v ? static_cast<std::uint8_t>(v) : 0;
            }
        }
    }
}

template void frames_to_rgb8<float>(const float*, std::size_t, std::size_t, std::size_t, std::uint8_t*);
template void frames_to_rgb8<double>(const double*, std::size_t, std::size_t, std::size_t, std::uint8_t*);

std::vector<float> images_hwc(const float* rgb, std::size_t n, std::size_t h, std::size_t w) {
    // Converts planar layout (image, channel, pixel) to interleaved layout (image, pixel,
    // channel).
    std::vector<float> out(n * h * w * 3);
    const std::size_t plane = h * w;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 0; p < plane; ++p)
            for (int c = 0; c < 3; ++c) out[(i * plane + p) * 3 + c] = rgb[(i * 3 + c) * plane + p];
    return out;
}

void FrameRenderer::set_bank(const float* rgb, std::size_t count, std::size_t h, std::size_t w,
                             const float* mask, std::size_t planes, std::size_t mh, std::size_t mw) {
    bank_hwc_ = images_hwc(rgb, count, h, w);
    // bank_ points into bank_hwc_, so the conversion must be stored before data() is taken.
    bank_ = CropSet{bank_hwc_.data(), count, h, w, mask, planes * mh * mw, mh, mw};
}

void FrameRenderer::set_eyes(const float* rgb, std::size_t count, std::size_t h, std::size_t w,
                             const float* left, std::size_t lplanes, const float* right, std::size_t rplanes,
                             std::size_t mh, std::size_t mw) {
    eye_hwc_ = images_hwc(rgb, count, h, w);
    eyes_left_ = CropSet{eye_hwc_.data(), count, h, w, left, lplanes * mh * mw, mh, mw};
    // Both eye sets share the same images in eye_hwc_ and differ only in their mask arrays.
    eyes_right_ = CropSet{eye_hwc_.data(), count, h, w, right, rplanes * mh * mw, mh, mw};
}

FrameRenderer::FrameRenderer(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W)
    : warp_(g0, g1, g2, H, W), g512_(FRAME * FRAME * 2) {}

void FrameRenderer::warp_frame(const float* g512, float* out) {
    warp_.warp(g512, FRAME, FRAME, out, FRAME * FRAME, FRAME);
}

void FrameRenderer::warp_block(const float* grid64, std::size_t n, std::size_t gh, std::size_t gw, float* wrgb) {
    for (std::size_t b = 0; b < n; ++b) {
        // Each frame's coarse grid is gh*gw*2 floats, and resizing it overwrites g512_ before the
        // warp reads it.
        resize_grid(grid64 + b * gh * gw * 2, gh, gw, g512_.data());
        warp_frame(g512_.data(), wrgb + b * 3 * FRAME * FRAME);
    }
}

template <class O>
void FrameRenderer::paste(O* frame, const CropSet& set, std::size_t i, const Roi& roi) {
    // The crop is placed using g512_, so it relies on the current frame's grid having just been
    // resized.
    const CropBox box = locate_crop(g512_.data(), FRAME, FRAME, roi, set.h, set.w, work_);
    FrameRef<O> ref{frame, static_cast<std::ptrdiff_t>(FRAME * FRAME), static_cast<std::ptrdiff_t>(FRAME), 1};
    paste_crop(ref, box, FRAME, set.image(i), set.h, set.w, set.mask_plane(i), set.mh, set.mw, set.mw, work_);
}

template <class O>
void FrameRenderer::paste_block(O* o, std::size_t n, const float* gm64, std::size_t gh, std::size_t gw,
                                const std::int64_t* sel, const std::int64_t* sL, const std::int64_t* sR,
                                bool eyes) {
    // All indices are checked first, so a bad index throws before any frame is written.
    for (std::size_t b = 0; b < n; ++b) {
        entry_index(sel[b], bank_.count);
        if (eyes) entry_index(sL[b], eyes_left_.count), entry_index(sR[b], eyes_right_.count);
    }
    for (std::size_t b = 0; b < n; ++b) {
        resize_grid(gm64 + b * gh * gw * 2, gh, gw, g512_.data());
        O* frame = o + b * 3 * FRAME * FRAME;
        // The bank crop is pasted first, then the left and right eye crops are pasted over it.
        paste(frame, bank_, entry_index(sel[b], bank_.count), roi_m);
        if (eyes) {
            paste(frame, eyes_left_, entry_index(sL[b], eyes_left_.count), roi_e);
            paste(frame, eyes_right_, entry_index(sR[b], eyes_right_.count), roi_e);
        }
    }
}

template void FrameRenderer::paste_block<float>(float*, std::size_t, const float*, std::size_t, std::size_t,
                                                const std::int64_t*, const std::int64_t*, const std::int64_t*,
                                                bool);
template void FrameRenderer::paste_block<double>(double*, std::size_t, const float*, std::size_t, std::size_t,
                                                 const std::int64_t*, const std::int64_t*, const std::int64_t*,
                                                 bool);

}  // namespace orvane::unified
