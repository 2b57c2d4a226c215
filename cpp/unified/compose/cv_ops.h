#pragma once
// The OpenCV operations the composition stage uses, behind an interface with
// no OpenCV types in it.  The OpenCV side lives in a library of its own next
// to the extension module and is loaded the first time a frame is composed,
// so the module itself loads, and its numeric functions work, on a host whose
// OpenCV libraries are missing; the first rendered block then fails with
// ImportError naming what could not be loaded.
#include <cstddef>
#include <functional>
#include <string>

namespace orvane::unified {

// What lies beyond the image when a sample's neighbourhood leaves it.
enum class Border { zero, replicate };

// rows x cols pixels of `channels` float32 values each, `step` bytes per row.
struct ImageF32 {
    const float* data = nullptr;
    int rows = 0, cols = 0, channels = 0;
    std::size_t step = 0;
};

class CvOps {
public:
    virtual ~CvOps() = default;
    // Bilinear resize (half-pixel centres) of a contiguous sh x sw x cn image
    // into a contiguous dh x dw x cn one.
    virtual void resize_linear(const float* src, int sh, int sw, int cn, float* dst, int dh, int dw) const = 0;
    // Bilinear remap: output pixel (r, c) samples `src` at (X[r][c], Y[r][c]);
    // X, Y are contiguous rows x cols maps, `dst` a contiguous
    // rows x cols x src.channels image.
    virtual void remap_linear(const ImageF32& src, const float* X, const float* Y, int rows, int cols, float* dst,
                              Border border) const = 0;
    // Runs body(begin, end) over sub-ranges covering [0, n), on OpenCV's own
    // worker threads where it has them, and returns when all have run.
    // Work inside the body runs sequentially.  The body must not throw.
    virtual void parallel_for(int n, const std::function<void(int, int)>& body) const = 0;
};

// The interface version that the loader and the OpenCV library must share.
inline constexpr int CV_OPS_ABI = 1;
// Exported by the OpenCV library: its operations, or null for another ABI.
using CvOpsEntry = const CvOps* (*)(int abi);
inline constexpr const char* CV_OPS_ENTRY = "orvane_p2u_cv_ops";
// The OpenCV library's file name, looked for beside the module.
inline constexpr const char* CV_OPS_LIBRARY = "libp2u_cv.so";

// The operations, loading the OpenCV library on first use; ImportError when
// it cannot be loaded (a later call tries again).
const CvOps& cv_ops();
// Loads the OpenCV library at `path`; ImportError naming what is missing.
const CvOps& load_cv_ops(const std::string& path);
// For programs that link the OpenCV side in directly: use `ops` from now on.
void use_cv_ops(const CvOps* ops);

// Counting the time spent inside OpenCV's resizes and remaps, for
// benchmarks: while counting is on, cv_ops() hands out operations that add
// each call's duration (on whichever thread) to a total.
void count_cv_time(bool on);
double cv_seconds();  // the total counted so far
// The operations `inner` with every call's duration counted.
const CvOps& counted(const CvOps& inner);
bool counting_cv_time();

// Runs body(i) for every i in [0, n) through cv.parallel_for; the
// first exception thrown by a body (in index order) is rethrown once all
// have run.
void parallel_each(const CvOps& cv, int n, const std::function<void(int)>& body);

}  // namespace orvane::unified
