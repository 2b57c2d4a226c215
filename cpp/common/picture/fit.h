#pragma once
// Pictures fitted into another size: scaled to the largest size that fits
// with the aspect kept, centred, the rest black. Built with OpenCV as a
// library of its own, linked only by the cores that fit pictures, so that
// no other module loads OpenCV.
#include <cstdint>

namespace orvane::picture {

struct FitRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a src_w x src_h picture lands in a dst_w x dst_h frame: its aspect
// kept, one side filling the frame, the other rounded to the nearest pixel
// (never below one) and centred (half pixels rounded towards the top left).
// Every size must be positive (std::invalid_argument otherwise).
FitRect fit_rect(int src_w, int src_h, int dst_w, int dst_h);

// Pictures are 3 bytes a pixel, rows packed.
enum class Channels : std::uint8_t {
    same,           // out in the order they came
    swap_red_blue,  // RGB in, BGR out (or the other way)
};

// `src` (src_h x src_w) into `dst` (dst_h x dst_w) as fit_rect places it.
// Shrinking averages areas, enlarging interpolates linearly, a picture at its
// own scale is copied.
void fit_picture(const std::uint8_t* src, int src_w, int src_h, std::uint8_t* dst, int dst_w, int dst_h,
                 Channels channels = Channels::same);

// `dst` = `src` with the first and third byte of each pixel swapped
// (height x width x 3 each).
void swap_red_blue(const std::uint8_t* src, int height, int width, std::uint8_t* dst);

}  // namespace orvane::picture
