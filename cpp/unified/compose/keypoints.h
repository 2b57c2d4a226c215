#pragma once
// Driving keypoints from motion rows: each frame's head rotation turns the
// identity's keypoints, the motion's deformation columns add to the
// identity's own offsets, and the stitching layers correct the result given
// the source keypoints.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::unified {

inline constexpr std::size_t KP = 21;          // keypoints per frame
inline constexpr std::size_t KP_VALUES = 63;   // 21 x 3, keypoint-major
inline constexpr std::size_t MOTION_ROT = 63;  // first head-rotation column

// The identity's source parameters, all float64, C order.
struct SourceParams {
    const double* kp_c = nullptr;  // 21 x 3
    const double* R = nullptr;     // 3 x 3
    const double* exp = nullptr;   // 63
    double t0 = 0.0, t1 = 0.0;
    double scale = 1.0;
};

// Raw driving keypoints of T frames (T x 63, float64) from motion rows `m`
// (T x cols, float64, C order, cols >= 66).  `dims` are the deformation
// columns that the motion adds to the identity's offsets (numpy index rules:
// negative counts from the end; a column listed twice is added once).
// IndexError for a column outside the offsets or the rows; ValueError for
// rows without the rotation columns.
void raw_driving(const SourceParams& src, const double* m, std::size_t T, std::size_t cols,
                 const std::vector<std::int64_t>& dims, double* xd);

// One fully connected layer: weight (nout x nin, row-major), bias (nout values,
// or one value for all).
struct StitchLayer {
    const float* w = nullptr;
    std::size_t nout = 0, nin = 0;
    const float* b = nullptr;
    std::size_t nb = 0;
};

// The stitching network over n frames.  Input row t: the xs_per source values
// of frame t followed by its 63 raw driving values; ReLU between layers, none
// after the last.  out (n x 63) = xd + outputs 0-62, then outputs 63 and 64
// added to the x and y of every keypoint.  ValueError for an empty block,
// layers that do not chain, or a last layer with fewer than 65 outputs.
void stitch(const std::vector<StitchLayer>& layers, const float* xs, std::size_t xs_per, const float* xd,
            std::size_t n, float* out);

}  // namespace orvane::unified
