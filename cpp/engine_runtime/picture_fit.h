#pragma once
// RGB pictures of an engine turned into the BGR pictures of a stream, at the
// engine's own size or fitted into another one.
#include <cstdint>

namespace orvane::engine_runtime {

// Where a width x height picture lands in an out_width x out_height canvas:
// scaled as much as fits with its aspect kept, centred.
struct FitRect {
    int x = 0, y = 0, width = 0, height = 0;
};
FitRect fit_rect(int width, int height, int out_width, int out_height);

// Largest side of a composed picture; a larger size is a caller's mistake,
// refused before anything is allocated.
constexpr int kMaxSide = 16384;

// `bgr` = `rgb` with red and blue swapped (height x width x 3 each).
void rgb_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* bgr);

// `out` (out_height x out_width x 3, BGR) = `rgb` scaled into its fit_rect
// (area averaging when it shrinks, bilinear when it grows), black around it.
void fit_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* out, int out_width, int out_height);

}  // namespace orvane::engine_runtime
