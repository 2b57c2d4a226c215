// The composition stage's OpenCV operations.  Built into a library of its own
// (and, for the C++ tests, linked straight into the test program), so that the
// extension module does not need OpenCV to load.
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "unified/compose/cv_ops.h"

namespace orvane::unified {

namespace {

class OpenCvOps final : public CvOps {
public:
    void resize_linear(const float* src, int sh, int sw, int cn, float* dst, int dh, int dw) const override {
        const cv::Mat s(sh, sw, CV_32FC(cn), const_cast<float*>(src));
        cv::Mat d(dh, dw, CV_32FC(cn), dst);
        cv::resize(s, d, cv::Size(dw, dh), 0, 0, cv::INTER_LINEAR);
    }

    void remap_linear(const ImageF32& src, const float* X, const float* Y, int rows, int cols, float* dst,
                      Border border) const override {
        const cv::Mat s(src.rows, src.cols, CV_32FC(src.channels), const_cast<float*>(src.data), src.step);
        const cv::Mat mx(rows, cols, CV_32F, const_cast<float*>(X));
        const cv::Mat my(rows, cols, CV_32F, const_cast<float*>(Y));
        cv::Mat d(rows, cols, CV_32FC(src.channels), dst);
        if (border == Border::zero)
            cv::remap(s, d, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        else
            cv::remap(s, d, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }

    void parallel_for(int n, const std::function<void(int, int)>& body) const override {
        if (n <= 0) return;
        // One stripe per item: OpenCV's scheduler hands them to whichever of
        // its threads is free, and runs OpenCV calls inside them sequentially.
        cv::parallel_for_(cv::Range(0, n), [&body](const cv::Range& r) { body(r.start, r.end); }, n);
    }
};

}  // namespace

}  // namespace orvane::unified

extern "C" __attribute__((visibility("default"))) const orvane::unified::CvOps* orvane_p2u_cv_ops(int abi) {
    static const orvane::unified::OpenCvOps ops;
    return abi == orvane::unified::CV_OPS_ABI ? &ops : nullptr;
}
