/*
 * Places an engine picture at the largest aspect-kept size in the output frame, black elsewhere,
 * scaling with OpenCV.
 */
#include "streaming/production/picture.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace orvane::streaming {

namespace {
// a * b / c rounded half up, in 64-bit so that no picture size overflows.
int scaled(int a, int b, int c) {
    // Adding c before halving rounds half up: scaled(3, 1, 2) = (6 + 2) / 4 = 2.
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
    // Integer halving leaves an odd spare pixel at the bottom or right.
    r.x = (dst_w - r.width) / 2;
    r.y = (dst_h - r.height) / 2;
    return r;
}

void fit_picture(const uint8_t* src, int src_w, int src_h, uint8_t* dst, int dst_w, int dst_h) {
    const FitRect r = fit_rect(src_w, src_h, dst_w, dst_h);
    const cv::Mat in(src_h, src_w, CV_8UC3, const_cast<uint8_t*>(src));
    cv::Mat out(dst_h, dst_w, CV_8UC3, dst);
    // The frame is blackened first; place is a view into dst, so the copy or resize writes
    // straight into the caller's frame.
    std::memset(dst, 0, static_cast<std::size_t>(dst_w) * dst_h * 3);
    cv::Mat place = out(cv::Rect(r.x, r.y, r.width, r.height));
    if (r.width == src_w && r.height == src_h) {
        in.copyTo(place);
    } else {
        const bool shrinking = r.width <= src_w && r.height <= src_h;
        cv::resize(in, place, place.size(), 0.0, 0.0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
}

}  // namespace orvane::streaming
