#include "picture_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace orvane::engine_runtime {

namespace {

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
    // Compare the two aspect ratios exactly: the side that binds is filled to
    // the pixel, the other rounded to the nearest pixel.
    FitRect r;
    if (std::int64_t(out_width) * height <= std::int64_t(out_height) * width) {
        r.width = out_width;
        r.height = int(std::llround(double(height) * out_width / width));
    } else {
        r.height = out_height;
        r.width = int(std::llround(double(width) * out_height / height));
    }
    r.width = std::clamp(r.width, 1, out_width);
    r.height = std::clamp(r.height, 1, out_height);
    r.x = (out_width - r.width) / 2;
    r.y = (out_height - r.height) / 2;
    return r;
}

void rgb_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* bgr) {
    const std::size_t n = std::size_t(height) * std::size_t(width);
    for (std::size_t i = 0; i < n; ++i) {
        bgr[3 * i] = rgb[3 * i + 2];
        bgr[3 * i + 1] = rgb[3 * i + 1];
        bgr[3 * i + 2] = rgb[3 * i];
    }
}

void fit_to_bgr(const std::uint8_t* rgb, int height, int width, std::uint8_t* out, int out_width, int out_height) {
    const FitRect r = fit_rect(width, height, out_width, out_height);
    const std::size_t row = std::size_t(out_width) * 3;
    // Only the borders are cleared: the picture covers the rest.
    std::memset(out, 0, row * std::size_t(r.y));
    std::memset(out + row * std::size_t(r.y + r.height), 0, row * std::size_t(out_height - r.y - r.height));
    for (int y = r.y; y < r.y + r.height; ++y) {
        std::uint8_t* line = out + row * std::size_t(y);
        std::memset(line, 0, std::size_t(r.x) * 3);
        std::memset(line + std::size_t(r.x + r.width) * 3, 0, std::size_t(out_width - r.x - r.width) * 3);
    }
    cv::Mat canvas(out_height, out_width, CV_8UC3, out);
    cv::Mat dst = canvas(cv::Rect(r.x, r.y, r.width, r.height));
    if (r.width == width && r.height == height) {
        const std::size_t src_row = std::size_t(width) * 3;
        for (int y = 0; y < height; ++y) rgb_to_bgr(rgb + src_row * std::size_t(y), 1, width, dst.ptr<std::uint8_t>(y));
        return;
    }
    const cv::Mat src(height, width, CV_8UC3, const_cast<std::uint8_t*>(rgb));
    const bool shrinks = r.width < width || r.height < height;
    cv::resize(src, dst, dst.size(), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::cvtColor(dst, dst, cv::COLOR_RGB2BGR);
}

}  // namespace orvane::engine_runtime
