#include "common/picture/fit.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace orvane::picture {

namespace {
// a * b / c rounded half up, in 64-bit so that no picture size overflows.
int scaled(int a, int b, int c) {
    return static_cast<int>((2 * static_cast<int64_t>(a) * b + c) / (2 * static_cast<int64_t>(c)));
}
}  // namespace

FitRect fit_rect(int src_w, int src_h, int dst_w, int dst_h) {
    if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0)
        throw std::invalid_argument("picture sizes must be positive");
    FitRect r;
    // Height fills the frame when dst_h / src_h <= dst_w / src_w (compared exactly).
    if (static_cast<int64_t>(dst_h) * src_w <= static_cast<int64_t>(dst_w) * src_h) {
        r.height = dst_h;
        r.width = std::clamp(scaled(src_w, dst_h, src_h), 1, dst_w);
    } else {
        r.width = dst_w;
        r.height = std::clamp(scaled(src_h, dst_w, src_w), 1, dst_h);
    }
    r.x = (dst_w - r.width) / 2;
    r.y = (dst_h - r.height) / 2;
    return r;
}

void swap_red_blue(const std::uint8_t* src, int height, int width, std::uint8_t* dst) {
    const std::size_t n = std::size_t(height) * std::size_t(width);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t first = src[3 * i];
        dst[3 * i] = src[3 * i + 2];
        dst[3 * i + 1] = src[3 * i + 1];
        dst[3 * i + 2] = first;
    }
}

void fit_picture(const std::uint8_t* src, int src_w, int src_h, std::uint8_t* dst, int dst_w, int dst_h,
                 Channels channels) {
    const FitRect r = fit_rect(src_w, src_h, dst_w, dst_h);
    const std::size_t row = std::size_t(dst_w) * 3;
    // Only the borders are cleared: the picture covers the rest.
    std::memset(dst, 0, row * std::size_t(r.y));
    std::memset(dst + row * std::size_t(r.y + r.height), 0, row * std::size_t(dst_h - r.y - r.height));
    for (int y = r.y; y < r.y + r.height; ++y) {
        std::uint8_t* line = dst + row * std::size_t(y);
        std::memset(line, 0, std::size_t(r.x) * 3);
        std::memset(line + std::size_t(r.x + r.width) * 3, 0, std::size_t(dst_w - r.x - r.width) * 3);
    }
    const cv::Mat in(src_h, src_w, CV_8UC3, const_cast<std::uint8_t*>(src));
    cv::Mat out(dst_h, dst_w, CV_8UC3, dst);
    cv::Mat place = out(cv::Rect(r.x, r.y, r.width, r.height));
    const bool swap = channels == Channels::swap_red_blue;
    if (r.width == src_w && r.height == src_h) {
        if (!swap) {
            in.copyTo(place);
            return;
        }
        const std::size_t src_row = std::size_t(src_w) * 3;
        for (int y = 0; y < src_h; ++y) swap_red_blue(src + src_row * std::size_t(y), 1, src_w, place.ptr<std::uint8_t>(y));
        return;
    }
    // Every channel is resized on its own, so swapping after resizing gives
    // the same bytes as swapping first.
    const bool shrinking = r.width <= src_w && r.height <= src_h;
    cv::resize(in, place, place.size(), 0.0, 0.0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    if (swap) cv::cvtColor(place, place, cv::COLOR_RGB2BGR);
}

}  // namespace orvane::picture
