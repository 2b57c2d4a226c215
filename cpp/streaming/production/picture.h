#pragma once
// Pictures at a stream's output size: the engine's picture scaled to the
// largest size that fits, centred, the rest black.
#include <cstdint>

namespace orvane::streaming {

struct FitRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a src_w x src_h picture lands in a dst_w x dst_h frame: its aspect
// kept, one side filling the frame, the other centred (half pixels rounded
// towards the top left). Every size must be positive.
FitRect fit_rect(int src_w, int src_h, int dst_w, int dst_h);

// A BGR (3 bytes a pixel, rows packed) picture of src_w x src_h into a frame
// of dst_w x dst_h, as fit_rect places it. Shrinking averages areas,
// enlarging interpolates linearly, a picture at its own scale is copied.
void fit_picture(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h);

}  // namespace orvane::streaming
