#pragma once
// The cone warp: the source image sampled at a per-pixel grid, bilinearly,
// with the second-order error of linear interpolation taken out along each
// axis by bilinear samples of the image's second differences (the cone
// planes).  Where the grid hits a pixel centre the result is the source pixel.
#include <cstddef>
#include <vector>

#include "unified/compose/composition_path.h"

namespace orvane::unified {

// Splits item 0 of the cone planes (12 x H x W, float32, C order) into three
// channels-last images of four channels each (channels 0-3, 4-7, 8-11),
// H x W x 4 in `g0`, `g1`, `g2`.
void split_cone_planes(const float* planes, std::size_t H, std::size_t W, float* g0, float* g1, float* g2);

// Working space of one warp at a time; reused from call to call.
struct WarpScratch {
    std::vector<float> xs, ys;   // sampling positions
    std::vector<float> sm;       // twelve samples per pixel
    std::vector<float> sm4[3];   // the reference path's three four-sample images
};

class ConeWarp {
public:
    // The three images of `split_cone_planes`; they must outlive the warp.
    ConeWarp(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W);

    // `grid`: gh x gw x 2 float32 (x then y, -1 and 1 the outer pixel edges of
    // a 512-pixel frame).  `out`: 3 x gh x gw float32, channels first, with
    // channel stride `cs` and row stride `rs` (elements).  Calls may run at
    // once on different threads, each with its own scratch.
    void warp(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs, std::size_t rs,
              WarpScratch& scratch, CompositionPath path) const;
    // The same with the warp's own scratch and the path in effect, for one
    // caller at a time.
    void warp(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs, std::size_t rs);

private:
    const float* g_[3];
    std::size_t H_, W_;
    // The three images side by side, H x W x 12: one remap samples all twelve
    // planes, giving bit for bit what three four-channel remaps give.
    std::vector<float> g12_;
    WarpScratch own_;

    void warp_reference(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs,
                        std::size_t rs, WarpScratch& s) const;
    void warp_tiles(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs, std::size_t rs,
                    WarpScratch& s, CompositionPath path) const;
};

}  // namespace orvane::unified
