#pragma once
// RGB pictures of an engine turned into the BGR pictures of a stream, at the
// engine's own size or fitted into another one (common/picture/fit.h), with
// the sizes a composed picture may have.
#include <cstdint>

#include "common/picture/fit.h"

namespace orvane::engine_runtime {

using picture::FitRect;

// Largest side of a composed picture; a larger size is a caller's mistake,
// refused before anything is allocated.
constexpr int kMaxSide = 16384;

// picture::fit_rect, every side checked to lie in 1 .. kMaxSide first
// (std::invalid_argument naming the side).
FitRect fit_rect(int width, int height, int out_width, int out_height);

// `bgr` = `rgb` with red and blue swapped (height x width x 3 each).
inline void rgb_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* bgr) {
    picture::swap_red_blue(rgb, height, width, bgr);
}

// `out` (out_height x out_width x 3, BGR) = `rgb` scaled into its fit_rect,
// black around it.
void fit_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* out, int out_width, int out_height);

}  // namespace orvane::engine_runtime
