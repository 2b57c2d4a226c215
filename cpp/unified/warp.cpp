/*
 * Resamples a 12-channel planar image at the points of a normalised sampling grid.
 * split_cone_planes repacks the planes into three interleaved 4-channel images. ConeWarp samples
 * those with OpenCV's bilinear remap, then subtracts a correction built from the sampled second
 * differences. Call split_cone_planes first and keep its three buffers alive for the ConeWarp,
 * which stores only their pointers.
 */
#include "warp.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

namespace orvane::unified {

void split_cone_planes(const float* planes, std::size_t H, std::size_t W, float* g0, float* g1, float* g2) {
    float* g[3] = {g0, g1, g2};
    const std::size_t plane = H * W;
    for (std::size_t p = 0; p < plane; ++p)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 4; ++c) g[k][4 * p + c] = planes[(4 * k + c) * plane + p];
}

ConeWarp::ConeWarp(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W)
    : g_{g0, g1, g2}, H_(H), W_(W) {}

void ConeWarp::warp(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs,
                    std::size_t rs) {
    const std::size_t n = gh * gw;
    // xs_, ys_ and sm_ are scratch buffers reused across calls and resized to the grid's size.
    xs_.resize(n);
    ys_.resize(n);
    // Single precision throughout: -1 maps to -0.5, 0 to 255.5, +1 to 511.5.
    for (std::size_t p = 0; p < n; ++p) {
        xs_[p] = ((grid[2 * p] + 1.0f) * 512.0f - 1.0f) * 0.5f;
        ys_[p] = ((grid[2 * p + 1] + 1.0f) * 512.0f - 1.0f) * 0.5f;
    }
    const int rows = static_cast<int>(gh), cols = static_cast<int>(gw);
    cv::Mat X(rows, cols, CV_32F, xs_.data()), Y(rows, cols, CV_32F, ys_.data());
    for (int k = 0; k < 3; ++k) {
        sm_[k].resize(n * 4);
        const cv::Mat src(static_cast<int>(H_), static_cast<int>(W_), CV_32FC4, const_cast<float*>(g_[k]));
        cv::Mat dst(rows, cols, CV_32FC4, sm_[k].data());
        // Points outside the image take the value of the nearest edge pixel.
        cv::remap(src, dst, X, Y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    // Joined channel c of the three samples is cone channel c: the image
    // (0-2), its x (3-5), y (6-8) and mixed (9-11) second differences.
    auto ch = [&](std::size_t p, int c) { return sm_[c / 4][4 * p + c % 4]; };
    for (std::size_t r = 0; r < gh; ++r) {
        for (std::size_t x = 0; x < gw; ++x) {
            const std::size_t p = r * gw + x;
            const float fx = xs_[p] - std::floor(xs_[p]);
            const float fy = ys_[p] - std::floor(ys_[p]);
            // fx(1 - fx)/2 is zero at whole pixels and largest, 0.125, at half pixels such as fx
            // 0.5.
            const float ax = (fx * (1.0f - fx)) * 0.5f;
            const float ay = (fy * (1.0f - fy)) * 0.5f;
            const float axy = ax * ay;
            for (int c = 0; c < 3; ++c) {
                // Keep the grouping as written; in float arithmetic another order of operations
                // can change the result.
                const float v = ((ch(p, c) - ax * ch(p, 3 + c)) - ay * ch(p, 6 + c)) + axy * ch(p, 9 + c);
                out[c * cs + r * rs + x] = v;
            }
        }
    }
}

}  // namespace orvane::unified
