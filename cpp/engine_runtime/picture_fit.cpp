/*
 * Puts range checks in front of the picture library's fitting. Every side must lie in 1..kMaxSide
 * before picture::fit_rect or picture::fit_picture sees it, and fit_to_bgr swaps red and blue
 * while scaling.
 */
#include "engine_runtime/picture_fit.h"

#include <stdexcept>
#include <string>

namespace orvane::engine_runtime {

namespace {

// Zero, negative and oversized sides all fail, with a message such as "width 0 is outside 1 to
// 16384".
void check_side(int v, const char* what) {
    if (v <= 0 || v > kMaxSide)
        throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " is outside 1 to " +
                                    std::to_string(kMaxSide));
}

}  // namespace

FitRect fit_rect(int width, int height, int out_width, int out_height) {
    check_side(width, "picture width");
    check_side(height, "picture height");
    check_side(out_width, "width");
    check_side(out_height, "height");
    return picture::fit_rect(width, height, out_width, out_height);
}

void fit_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* out, int out_width, int out_height) {
    // The returned rectangle is discarded. The call only throws on a bad side before any pixel is
    // written.
    fit_rect(width, height, out_width, out_height);
    picture::fit_picture(rgb, width, height, out, out_width, out_height, picture::Channels::swap_red_blue);
}

}  // namespace orvane::engine_runtime
