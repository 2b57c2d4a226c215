#pragma once
// Composed frames to 8-bit RGB: clip to [-1, 1], + 1, * 127.5, round half to
// even, clip to [0, 255], in the frames' own precision (NaN gives 0), channels
// moved last.
#include <cstddef>
#include <cstdint>

#include "unified/compose/composition_path.h"

namespace orvane::unified {

// One frame (3 planes of `plane` values, T = float or double) to `plane`
// interleaved RGB pixels, by the given path.
template <class T>
void frame_to_rgb8(const T* chw, std::size_t plane, std::uint8_t* out, CompositionPath path);

}  // namespace orvane::unified
