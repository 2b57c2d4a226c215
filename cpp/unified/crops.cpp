/*
 * Finds where a warped crop lands in the output frame and blends it there. locate_crop maps every
 * grid position into the crop's pixel coordinates and stores them in the work buffers of the
 * grid's precision. It returns the bounding rows and columns of the positions that touch the crop.
 * paste_crop then reads those stored positions over that box, remaps the crop's mask and colours
 * through them with OpenCV, and mixes the result into the frame. Both share one CompositeWork, so
 * paste_crop must follow the locate_crop call that filled it, with the same W.
 */
#include "crops.h"

#include <opencv2/imgproc.hpp>

namespace orvane::unified {

namespace {

// Picks the buffer pair of the grid's type: ix/iy for float, ixd/iyd for double; x selects the
// column buffer.
template <class G>
std::vector<G>& pos_buf(CompositeWork& w, bool x) {
    if constexpr (std::is_same_v<G, float>) return x ? w.ix : w.iy;
    else return x ? w.ixd : w.iyd;
}

}  // namespace

template <class G>
CropBox locate_crop(const G* gm, std::size_t H, std::size_t W, const Roi& roi, std::size_t h, std::size_t w,
                    CompositeWork& work) {
    // The two quotients in double, then every per-pixel step in the grid's
    // own precision, in a fixed order: multiply, add, subtract 1, add 1,
    // scale by the crop size, halve, move to pixel centres.
    const G qx = static_cast<G>(FRAME_S / (roi.x1 - roi.x0));
    // These put the ROI's edges at -1 and 1. A grid value of 2*x0/FRAME_S - 1 gives g*qx + px = 0,
    // so u = -1; a value of 2*x1/FRAME_S - 1 gives 2, so u = 1.
    const G px = static_cast<G>((FRAME_S - 2.0 * roi.x0) / (roi.x1 - roi.x0));
    const G qy = static_cast<G>(FRAME_S / (roi.y1 - roi.y0));
    const G py = static_cast<G>((FRAME_S - 2.0 * roi.y0) / (roi.y1 - roi.y0));
    const G one = 1, half = static_cast<G>(0.5), fw = static_cast<G>(w), fh = static_cast<G>(h);
    // Tells paste_crop which buffer pair holds the positions.
    work.f64 = std::is_same_v<G, double>;
    auto& ix = pos_buf<G>(work, true);
    auto& iy = pos_buf<G>(work, false);
    ix.resize(H * W);
    iy.resize(H * W);
    work.row_in.assign(H, 0);
    work.col_in.assign(W, 0);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            const std::size_t p = r * W + c;
            const G u = (gm[2 * p] * qx + px) - one;
            const G v = (gm[2 * p + 1] * qy + py) - one;
            // Maps u from [-1, 1] onto the crop's pixel edges: with w = 4, u = -1 gives x = -0.5
            // and u = 1 gives x = 3.5.
            const G x = ((u + one) * fw) * half - half;
            const G y = ((v + one) * fh) * half - half;
            ix[p] = x;
            iy[p] = y;
            // A position strictly inside (-1, w) x (-1, h) lies within one pixel of some crop
            // pixel, so bilinear sampling reads the crop there.
            if (x > -one && x < fw && y > -one && y < fh) {
                work.row_in[r] = 1;
                work.col_in[c] = 1;
            }
        }
    }
    CropBox box;
    // Rows and columns are bounded separately, so the box can hold cells whose own position misses
    // the crop; the mask's zero border leaves those cells unchanged.
    std::size_t r0 = H, r1 = 0, c0 = W, c1 = 0;
    for (std::size_t r = 0; r < H; ++r)
        if (work.row_in[r]) r0 = std::min(r0, r), r1 = r + 1;
    for (std::size_t c = 0; c < W; ++c)
        if (work.col_in[c]) c0 = std::min(c0, c), c1 = c + 1;
    // No position touches the crop, so the box stays as constructed and paste_crop sees it as
    // empty.
    if (r1 == 0) return box;
    box.ra = r0, box.rb = r1, box.ca = c0, box.cb = c1;
    return box;
}

template <class O>
void paste_crop(FrameRef<O> o, const CropBox& box, std::size_t W, const float* rgb_hwc, std::size_t h,
                std::size_t w, const float* mask, std::size_t mh, std::size_t mw, std::size_t mask_rs,
                CompositeWork& work) {
    if (box.empty()) return;
    const int bh = static_cast<int>(box.rb - box.ra), bw = static_cast<int>(box.cb - box.ca);
    const std::size_t nb = static_cast<std::size_t>(bh) * bw;
    work.X.resize(nb);
    work.Y.resize(nb);
    work.m.resize(nb);
    work.wv.resize(nb * 3);
    // The maps are the float32 positions over the box (a float64 grid's
    // positions are rounded to float32 here, as the remap takes them).
    const bool f32 = !work.f64;
    // Packs the box's positions into contiguous bh x bw maps, since the stored ones span the full
    // W-wide grid.
    for (int r = 0; r < bh; ++r) {
        const std::size_t src = (box.ra + r) * W + box.ca;
        for (int c = 0; c < bw; ++c) {
            work.X[r * bw + c] = f32 ? work.ix[src + c] : static_cast<float>(work.ixd[src + c]);
            work.Y[r * bw + c] = f32 ? work.iy[src + c] : static_cast<float>(work.iyd[src + c]);
        }
    }
    cv::Mat X(bh, bw, CV_32F, work.X.data()), Y(bh, bw, CV_32F, work.Y.data());
    cv::Mat mdst(bh, bw, CV_32F, work.m.data()), cdst(bh, bw, CV_32FC3, work.wv.data());
    const cv::Mat msrc(static_cast<int>(mh), static_cast<int>(mw), CV_32F, const_cast<float*>(mask),
                       mask_rs * sizeof(float));
    const cv::Mat csrc(static_cast<int>(h), static_cast<int>(w), CV_32FC3, const_cast<float*>(rgb_hwc));
    // Outside the crop the mask samples as 0, keeping those frame pixels; colour replicates its
    // edge so edge pixels blend with crop colour, not a constant.
    cv::remap(msrc, mdst, X, Y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::remap(csrc, cdst, X, Y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    for (int r = 0; r < bh; ++r) {
        for (int c = 0; c < bw; ++c) {
            const float m = work.m[r * bw + c];
            const float inv = 1.0f - m;
            O* px = o.data + static_cast<std::ptrdiff_t>(box.ra + r) * o.rs +
                    static_cast<std::ptrdiff_t>(box.ca + c) * o.xs;
            for (int ch = 0; ch < 3; ++ch) {
                O& v = px[ch * o.cs];
                // v = m * colour + (1 - m) * v in the frame's precision; o.rs, o.xs and o.cs are
                // element strides.
                v = static_cast<O>(m * work.wv[(r * bw + c) * 3 + ch]) + static_cast<O>(inv) * v;
            }
        }
    }
}

template CropBox locate_crop<float>(const float*, std::size_t, std::size_t, const Roi&, std::size_t, std::size_t,
                                    CompositeWork&);
template CropBox locate_crop<double>(const double*, std::size_t, std::size_t, const Roi&, std::size_t,
                                     std::size_t, CompositeWork&);
template void paste_crop<float>(FrameRef<float>, const CropBox&, std::size_t, const float*, std::size_t,
                                std::size_t, const float*, std::size_t, std::size_t, std::size_t, CompositeWork&);
template void paste_crop<double>(FrameRef<double>, const CropBox&, std::size_t, const float*, std::size_t,
                                 std::size_t, const float*, std::size_t, std::size_t, std::size_t,
                                 CompositeWork&);

}  // namespace orvane::unified
