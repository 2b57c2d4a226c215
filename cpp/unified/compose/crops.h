#pragma once
// Pasting a crop (bank or eye-bank image with its mask) into a generated
// frame: every frame pixel reads the crop at the point its sampling grid
// gives, mapped from frame coordinates into the crop's region, and the crop
// is blended over the frame through its resampled mask.  Only the bounding
// box of the pixels whose samples reach the crop is resampled and written.
#include <cstddef>
#include <vector>

#include "unified/compose/composition_path.h"

namespace orvane::unified {

inline constexpr double FRAME_S = 512.0;  // frame size the grid's -1..1 spans

// (y0, y1, x0, x1): the frame rectangle, in pixel-edge coordinates, that a
// crop's pixels evenly cover.
struct Roi {
    double y0 = 0, y1 = 0, x0 = 0, x1 = 0;
};

// Half-open box of frame rows [ra, rb) and columns [ca, cb); empty when
// no sample reaches the crop.
struct CropBox {
    std::size_t ra = 0, rb = 0, ca = 0, cb = 0;
    bool empty() const { return rb <= ra || cb <= ca; }
};

// Scratch space reused from paste to paste, so a frame allocates nothing
// once the first paste has sized it.
struct CompositeWork {
    std::vector<float> ix, iy;         // reference path: crop position of every frame pixel (float32 grids)
    std::vector<double> ixd, iyd;      // the same for float64 grids
    std::vector<unsigned char> row_in, col_in;
    std::vector<float> X, Y, m, wv;    // box maps, box mask and box colours
};

// The box of pixels of an H x W grid (`gm`, H x W x 2, C order, G = float or
// double) whose bilinear neighbourhood touches the h x w crop, and the crop
// positions over that box as float32 maps (work.X, work.Y) for `paste_crop`.
// ZeroDivisionError is the caller's: `roi` must have y1 != y0 and x1 != x0.
template <class G>
CropBox locate_crop(const G* gm, std::size_t H, std::size_t W, const Roi& roi, std::size_t h, std::size_t w,
                    CompositeWork& work, CompositionPath path);
template <class G>
CropBox locate_crop(const G* gm, std::size_t H, std::size_t W, const Roi& roi, std::size_t h, std::size_t w,
                    CompositeWork& work);  // the path in effect

// A frame: channel c, row r, column x at data[c * cs + r * rs + x * xs]
// (element strides).
template <class O>
struct FrameRef {
    O* data = nullptr;
    std::ptrdiff_t cs = 0, rs = 0, xs = 0;
};

// Blends the crop over the box found by `locate_crop` (same `work`).
// `rgb_hwc`: h x w x 3 float32, C order; `mask`: mh x mw float32 plane with
// row stride `mask_rs` elements.  Opacity m reads the mask with a zero
// border, the colour the crop with its edge replicated; each box pixel
// becomes m * colour + (1 - m) * frame.
template <class O>
void paste_crop(FrameRef<O> o, const CropBox& box, const float* rgb_hwc, std::size_t h, std::size_t w,
                const float* mask, std::size_t mh, std::size_t mw, std::size_t mask_rs, CompositeWork& work);

}  // namespace orvane::unified
