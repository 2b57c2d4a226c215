#pragma once
// Composed frames to 8-bit RGB: clip to [-1, 1], + 1, * 127.5, round half to
// even, clip to [0, 255], in the frames' own precision (NaN gives 0), channels
// moved last.
#include <cstddef>
#include <cstdint>

#include "unified/compose/composition_path.h"

namespace orvane::unified {

// The frames of a block (n x 3 x H x W, T = float or double, C order) to
// n x H x W x 3 bytes.
template <class T>
void frames_to_rgb8(const T* o, std::size_t n, std::size_t H, std::size_t W, std::uint8_t* out);

// One frame (3 planes of `plane` values) by the given path.
template <class T>
void frame_to_rgb8(const T* chw, std::size_t plane, std::uint8_t* out, CompositionPath path);

}  // namespace orvane::unified
