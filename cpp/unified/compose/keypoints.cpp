/*
 * Turns motion rows into driving keypoints in two stages that a caller runs in order. raw_driving
 * rotates the identity's canonical keypoints by each frame's head rotation composed with the
 * identity's own rotation, adds the frame's deformation columns onto the identity's offsets, then
 * scales and translates in x and y. stitch feeds the source values and those raw keypoints through
 * the fully connected stitching layers and adds the network's output back onto the raw keypoints.
 * Both use axis_index to resolve numpy-style column indices, throwing IndexError before any frame
 * is computed.
 */
#include "unified/compose/keypoints.h"

#include <string>

#include "unified/errors.h"
#include "unified/compose/rotation.h"
#include "unified/assets/size_limits.h"

namespace orvane::unified {

namespace {

// numpy's index rule on an axis of `size`.
std::size_t axis_index(std::int64_t i, std::size_t size, int axis) {
    const auto s = static_cast<std::int64_t>(size);
    // Valid range is [-size, size); for size 63, -63 maps to 0 and 63 is rejected.
    if (i < -s || i >= s)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                         " with size " + std::to_string(size));
    return static_cast<std::size_t>(i < 0 ? i + s : i);
}

}  // namespace

void raw_driving(const SourceParams& src, const double* m, std::size_t T, std::size_t cols,
                 const std::vector<std::int64_t>& dims, double* xd) {
    // Rotation columns 63 to 65 must exist, so cols must be at least 66.
    if (cols < MOTION_ROT + 3)
        throw ValueError("motion rows need the head-rotation columns 63 to 65, got " + std::to_string(cols) +
                         " columns");
    // Gather-add-scatter over the listed columns: offsets first (their bounds
    // are checked first), then the motion values.
    std::vector<std::size_t> dcol(dims.size()), mcol(dims.size());
    // Every index is resolved against both axes before any frame is written, so a bad column
    // throws with xd untouched.
    for (std::size_t i = 0; i < dims.size(); ++i) dcol[i] = axis_index(dims[i], KP_VALUES, 1);
    for (std::size_t i = 0; i < dims.size(); ++i) mcol[i] = axis_index(dims[i], cols, 1);

    std::vector<double> rm(9), delta(KP_VALUES), sum(dims.size());
    for (std::size_t t = 0; t < T; ++t) {
        const double* row = m + t * cols;
        rotvec_to_rotmat(row + MOTION_ROT, 1, rm.data());
        double Rn[3][3];
        // Rn = rm * src.R, the frame's head rotation applied after the identity's rotation.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                Rn[r][c] = (rm[3 * r] * src.R[c] + rm[3 * r + 1] * src.R[3 + c]) + rm[3 * r + 2] * src.R[6 + c];
        for (std::size_t k = 0; k < KP_VALUES; ++k) delta[k] = src.exp[k];
        // Sums are taken from the unmodified offsets before any store, so a column listed twice
        // writes the same sum twice and is added only once.
        for (std::size_t i = 0; i < dims.size(); ++i) sum[i] = delta[dcol[i]] + row[mcol[i]];
        for (std::size_t i = 0; i < dims.size(); ++i) delta[dcol[i]] = sum[i];
        // Translation applies to x and y only; z gets none.
        const double tt[3] = {src.t0, src.t1, 0.0};
        double* out = xd + t * KP_VALUES;
        for (std::size_t k = 0; k < KP; ++k) {
            const double* p = src.kp_c + 3 * k;
            for (int d = 0; d < 3; ++d) {
                // The keypoint as a row vector times Rn; scale 2, P 0.5, offset 0.1, t0 3 give 2 *
                // 0.6 + 3 = 4.2.
                const double P = (p[0] * Rn[0][d] + p[1] * Rn[1][d]) + p[2] * Rn[2][d];
                out[3 * k + d] = src.scale * (P + delta[3 * k + d]) + tt[d];
            }
        }
    }
}

void stitch(const std::vector<StitchLayer>& layers, const float* xs, std::size_t xs_per, const float* xd,
            std::size_t n, float* out) {
    // An empty block is rejected here instead of yielding an empty output.
    if (n == 0) throw ValueError("cannot reshape array of size 0 into shape (0,newaxis)");
    std::size_t width = xs_per + KP_VALUES;
    std::vector<float> x(checked_mul(n, width));
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t i = 0; i < xs_per; ++i) x[t * width + i] = xs[t * xs_per + i];
        for (std::size_t i = 0; i < KP_VALUES; ++i) x[t * width + xs_per + i] = xd[t * KP_VALUES + i];
    }
    std::vector<float> y;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const StitchLayer& L = layers[li];
        // Each layer's input count must equal the previous width, which starts as xs_per + 63.
        if (L.nin != width)
            throw ValueError("stitching layer " + std::to_string(li) + " takes " + std::to_string(L.nin) +
                             " inputs, the previous stage gives " + std::to_string(width));
        if (L.nb != L.nout && L.nb != 1)
            throw ValueError("stitching layer " + std::to_string(li) + " has " + std::to_string(L.nb) +
                             " biases for " + std::to_string(L.nout) + " outputs");
        // Every layer but the last is followed by ReLU.
        const bool relu = li + 1 < layers.size();
        y.assign(checked_mul(n, L.nout), 0.0f);
        for (std::size_t t = 0; t < n; ++t) {
            const float* xr = x.data() + t * width;
            for (std::size_t j = 0; j < L.nout; ++j) {
                const float* wr = L.w + j * L.nin;
                float acc = 0.0f;
                for (std::size_t i = 0; i < L.nin; ++i) acc += xr[i] * wr[i];
                // A single bias value is shared by all outputs.
                float v = acc + L.b[L.nb == 1 ? 0 : j];
                if (relu && v < 0.0f) v = 0.0f;  // NaN passes, as numpy's maximum lets it
                y[t * L.nout + j] = v;
            }
        }
        // The swap makes y the next layer's input and recycles the old buffer for the next
        // outputs.
        x.swap(y);
        width = L.nout;
    }
    // Outputs 0 to 62 are per-value corrections, and 63 and 64 are a shared x and y shift, so 65
    // outputs are needed.
    if (width < KP_VALUES + 2)
        throw ValueError("the stitching network gives " + std::to_string(width) +
                         " outputs per frame; it needs at least 65");
    for (std::size_t t = 0; t < n; ++t) {
        const float* xr = x.data() + t * width;
        float* o = out + t * KP_VALUES;
        for (std::size_t i = 0; i < KP_VALUES; ++i) o[i] = xd[t * KP_VALUES + i] + xr[i];
        for (std::size_t k = 0; k < KP; ++k) {
            o[3 * k] += xr[KP_VALUES];
            o[3 * k + 1] += xr[KP_VALUES + 1];
        }
    }
}

}  // namespace orvane::unified
