/*
 * Builds four planes per input channel: the image, its second difference along x, its second
 * difference along y, and the x second difference of that y difference, all with edge-replicated
 * neighbours. The ArrayView entry checks for four axes and then picks the arithmetic by element
 * type. Float16 input goes through cone_impl with a float16 round trip after every operation,
 * float32 input through the float overload, and every other type through float64. For each
 * channel, cone_impl first fills a buffer of y differences widened by one clamped column on each
 * side, then reads it three columns at a time to form the mixed term.
 */
#include "unified/assets/cone.h"

#include <algorithm>
#include <string>

#include "unified/errors.h"
#include "unified/assets/float16.h"

namespace orvane::unified {

namespace {

// One arithmetic type T with a rounding step R applied after every operation
// (identity for float and double, a float16 round trip for half inputs).
template <class T, class Round>
Tensor<float> cone_impl(const T* P, std::size_t N, std::size_t C, std::size_t H, std::size_t W, Round rnd) {
    // Output channels are grouped by kind: all C image planes, then all C x differences, then all
    // C y differences, then all C mixed ones.
    Tensor<float> out({N, checked_mul(std::size_t{4}, C), H, W});
    // Returning on any zero dimension keeps the clamp lambdas from ever being called with H - 1 or
    // W - 1 computed from a zero size.
    if (out.size() == 0) return out;
    const T two = static_cast<T>(2.0);
    const std::size_t plane = H * W;
    // One buffer serves every (n, ch) pair. Each row holds W + 2 values, so the mixed term for
    // image column x reads padded columns x, x+1 and x+2 without clamping again.
    std::vector<T> d2y_full(H * (W + 2));
    // Clamping replicates the edge pixel: for W = 4, x = -1 maps to 0 and x = 4 maps to 3.
    auto clampx = [&](std::ptrdiff_t x) { return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(x, 0, W - 1)); };
    auto clampy = [&](std::ptrdiff_t y) { return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(y, 0, H - 1)); };
    for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t ch = 0; ch < C; ++ch) {
            const T* p = P + (n * C + ch) * plane;
            // With C = 3, the image plane of channel ch sits at (n*12 + ch)*plane, and the dx, dy
            // and dxy planes follow it at steps of C*plane.
            float* o_p = out.data.data() + ((n * 4 * C) + ch) * plane;
            float* o_dx = o_p + C * plane;
            float* o_dy = o_dx + C * plane;
            float* o_dxy = o_dy + C * plane;
            // d2y over every padded column (padded column q is image column q - 1, clamped).
            for (std::size_t y = 0; y < H; ++y) {
                const T* up = p + clampy(static_cast<std::ptrdiff_t>(y) - 1) * W;
                const T* mid = p + y * W;
                const T* dn = p + clampy(static_cast<std::ptrdiff_t>(y) + 1) * W;
                for (std::size_t q = 0; q < W + 2; ++q) {
                    // Padded columns q = 0 and q = W+1 repeat image columns 0 and W-1, so at x = 0
                    // the mixed term sees dyr[0] equal to dyr[1].
                    std::size_t x = clampx(static_cast<std::ptrdiff_t>(q) - 1);
                    // Rounding after the multiply, the subtract and the add fixes the order (up -
                    // 2*mid) + dn and, for half input, keeps every intermediate a float16 value.
                    d2y_full[y * (W + 2) + q] = rnd(rnd(up[x] - rnd(two * mid[x])) + dn[x]);
                }
            }
            for (std::size_t y = 0; y < H; ++y) {
                const T* row = p + y * W;
                const T* dyr = d2y_full.data() + y * (W + 2);
                for (std::size_t x = 0; x < W; ++x) {
                    const T left = row[clampx(static_cast<std::ptrdiff_t>(x) - 1)];
                    const T right = row[clampx(static_cast<std::ptrdiff_t>(x) + 1)];
                    const std::size_t i = y * W + x;
                    o_p[i] = static_cast<float>(row[x]);
                    o_dx[i] = static_cast<float>(rnd(rnd(left - rnd(two * row[x])) + right));
                    // Padded entry x+1 is image column x.
                    const T dy = dyr[x + 1];
                    o_dy[i] = static_cast<float>(dy);
                    // The mixed term is (d2y[x-1] - 2*d2y[x]) + d2y[x+1] on the padded row, with
                    // the same rounding steps as the direct differences.
                    o_dxy[i] = static_cast<float>(rnd(rnd(dyr[x] - rnd(two * dy)) + dyr[x + 2]));
                }
            }
        }
    }
    return out;
}

// Identity rounding, used for float32 and float64 arithmetic.
struct NoRound {
    template <class T>
    T operator()(T v) const { return v; }
};

// Rounds each float32 result to the nearest float16 value through f16rt and keeps it as float32.
struct HalfRound {
    float operator()(float v) const { return f16rt(v); }
};

}  // namespace

Tensor<float> cone(const float* P, std::size_t N, std::size_t C, std::size_t H, std::size_t W) {
    return cone_impl<float>(P, N, C, H, W, NoRound{});
}

Tensor<float> cone(const double* P, std::size_t N, std::size_t C, std::size_t H, std::size_t W) {
    return cone_impl<double>(P, N, C, H, W, NoRound{});
}

Tensor<float> cone(const ArrayView& P) {
    if (P.shape.size() != 4)
        throw ValueError("cone: the input must have exactly four axes (N, C, H, W), got " +
                         std::to_string(P.shape.size()));
    const auto N = P.shape[0], C = P.shape[1], H = P.shape[2], W = P.shape[3];
    if (P.dtype == DType::F32) {
        // Contiguous float32 data is read in place; any other float32 layout is first converted
        // into a tensor whose data is then read as N x C x H x W.
        if (P.c_contiguous()) return cone(static_cast<const float*>(P.data), N, C, H, W);
        auto t = convert<float>(P);
        return cone(t.data.data(), N, C, H, W);
    }
    if (P.dtype == DType::F16) {
        // Half inputs stay half: every step rounds back to float16.
        auto t = convert<float>(P);
        // Calls cone_impl directly, because the float overload would do plain float32 arithmetic
        // with no half rounding.
        return cone_impl<float>(t.data.data(), N, C, H, W, HalfRound{});
    }
    // Every remaining element type, integers included, is computed in float64.
    auto t = convert<double>(P);
    return cone(t.data.data(), N, C, H, W);
}

}  // namespace orvane::unified
