/*
 * Implements the cone warp: grid values become pixel sampling positions, the source image and its
 * second-difference planes are sampled bilinearly with replicated borders, and each pixel's three
 * channels are corrected by per-axis weights. The reference path samples the three four-channel
 * images separately and corrects in one plain loop. The tiled path samples the joined
 * twelve-channel copy built in the constructor, in row tiles sized for cache, and corrects each
 * row with the plain or AVX2 kernel. WarpScratch carries the buffers, so concurrent callers each
 * need their own.
 */
#include "unified/compose/warp.h"

#include <algorithm>
#include <cmath>

#include "unified/compose/compose_kernels.h"
#include "unified/compose/cv_ops.h"

namespace orvane::unified {

namespace {

// Pixels per tile of the tiled warp: the tile's twelve samples per pixel
// (384 KiB) stay in the core's cache between the remap and the correction.
constexpr std::size_t TILE_PIXELS = 8192;

// Single precision throughout: -1 maps to -0.5, 0 to 255.5, +1 to 511.5.
inline float sample_position(float g) { return ((g + 1.0f) * 512.0f - 1.0f) * 0.5f; }

// The correction weight of a position: 0 at a pixel centre, 0.125 midway.
inline float weight(float pos) {
    // Example: position 2.25 gives f = 0.25 and weight 0.25 * 0.75 * 0.5 = 0.09375.
    const float f = pos - std::floor(pos);
    return (f * (1.0f - f)) * 0.5f;
}

inline float corrected(float ax, float ay, float axy, float p, float dx, float dy, float dxy) {
    // Subtracts the x and y second-difference terms and adds back the mixed term scaled by both
    // weights.
    return ((p - ax * dx) - ay * dy) + axy * dxy;
}

// The compiler builds AVX-512, AVX2 and plain versions of this loop and picks one at run time by
// processor.
__attribute__((target_clones("avx512f", "avx2", "default")))
void sample_positions(const float* grid, std::size_t n, float* xs, float* ys) {
    for (std::size_t p = 0; p < n; ++p) {
        xs[p] = sample_position(grid[2 * p]);
        ys[p] = sample_position(grid[2 * p + 1]);
    }
}

ImageF32 image(const float* data, std::size_t H, std::size_t W, int channels) {
    // Row stride in bytes for a tightly packed channels-last image.
    return ImageF32{data, static_cast<int>(H), static_cast<int>(W), channels, W * channels * sizeof(float)};
}

}  // namespace

void cone_correct(const float* xs, const float* ys, const float* sm12, std::size_t n, float* o0, float* o1,
                  float* o2) {
    for (std::size_t p = 0; p < n; ++p) {
        const float ax = weight(xs[p]), ay = weight(ys[p]), axy = ax * ay;
        // Per pixel, samples 0-2 are the image, 3-5 its x, 6-8 its y and 9-11 its mixed second
        // differences.
        const float* s = sm12 + 12 * p;
        o0[p] = corrected(ax, ay, axy, s[0], s[3], s[6], s[9]);
        o1[p] = corrected(ax, ay, axy, s[1], s[4], s[7], s[10]);
        o2[p] = corrected(ax, ay, axy, s[2], s[5], s[8], s[11]);
    }
}

void split_cone_planes(const float* planes, std::size_t H, std::size_t W, float* g0, float* g1, float* g2) {
    float* g[3] = {g0, g1, g2};
    const std::size_t plane = H * W;
    for (std::size_t p = 0; p < plane; ++p)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 4; ++c) g[k][4 * p + c] = planes[(4 * k + c) * plane + p];
}

ConeWarp::ConeWarp(const float* g0, const float* g1, const float* g2, std::size_t H, std::size_t W)
    : g_{g0, g1, g2}, H_(H), W_(W), g12_(H * W * 12) {
    // Interleaves the three images so pixel p's twelve values are contiguous, as a twelve-channel
    // remap expects.
    for (std::size_t p = 0; p < H * W; ++p)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 4; ++c) g12_[12 * p + 4 * k + c] = g_[k][4 * p + c];
}

void ConeWarp::warp(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs, std::size_t rs,
                    WarpScratch& scratch, CompositionPath path) const {
    if (path == CompositionPath::reference) return warp_reference(grid, gh, gw, out, cs, rs, scratch);
    warp_tiles(grid, gh, gw, out, cs, rs, scratch, path);
}

void ConeWarp::warp(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs, std::size_t rs) {
    // Uses the shared own_ scratch, so concurrent calls through this overload would collide.
    warp(grid, gh, gw, out, cs, rs, own_, composition_path());
}

void ConeWarp::warp_reference(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs,
                              std::size_t rs, WarpScratch& s) const {
    const CvOps& cv = cv_ops();
    const std::size_t n = gh * gw;
    s.xs.resize(n);
    s.ys.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        s.xs[p] = sample_position(grid[2 * p]);
        s.ys[p] = sample_position(grid[2 * p + 1]);
    }
    const int rows = static_cast<int>(gh), cols = static_cast<int>(gw);
    for (int k = 0; k < 3; ++k) {
        s.sm4[k].resize(n * 4);
        // Three separate four-channel remaps, one per image, each clamping to the edge pixels.
        cv.remap_linear(image(g_[k], H_, W_, 4), s.xs.data(), s.ys.data(), rows, cols, s.sm4[k].data(),
                        Border::replicate);
    }
    // Joined channel c of the three samples is cone channel c: the image
    // (0-2), its x (3-5), y (6-8) and mixed (9-11) second differences.
    auto ch = [&](std::size_t p, int c) { return s.sm4[c / 4][4 * p + c % 4]; };
    for (std::size_t r = 0; r < gh; ++r) {
        for (std::size_t x = 0; x < gw; ++x) {
            const std::size_t p = r * gw + x;
            const float ax = weight(s.xs[p]), ay = weight(s.ys[p]), axy = ax * ay;
            for (int c = 0; c < 3; ++c)
                out[c * cs + r * rs + x] = corrected(ax, ay, axy, ch(p, c), ch(p, 3 + c), ch(p, 6 + c), ch(p, 9 + c));
        }
    }
}

void ConeWarp::warp_tiles(const float* grid, std::size_t gh, std::size_t gw, float* out, std::size_t cs,
                          std::size_t rs, WarpScratch& s, CompositionPath path) const {
    const CvOps& cv = cv_ops();
    // An empty grid writes nothing; this also avoids dividing by a zero gw below.
    if (gh == 0 || gw == 0) return;
    // For gw 512 a tile is 16 rows (8192 pixels); rows wider than 8192 pixels still take one row
    // per tile.
    const std::size_t tile_rows = std::max<std::size_t>(1, TILE_PIXELS / gw);
    // Scratch is sized for the largest tile only, so a short grid does not allocate a full tile.
    const std::size_t cap = std::min(gh, tile_rows) * gw;
    s.xs.resize(cap);
    s.ys.resize(cap);
    s.sm.resize(cap * 12);
    // Any path other than avx2 corrects with the plain loop.
    const auto correct = path == CompositionPath::avx2 ? cone_correct_avx2 : cone_correct;
    for (std::size_t r0 = 0; r0 < gh; r0 += tile_rows) {
        const std::size_t rows = std::min(tile_rows, gh - r0);
        sample_positions(grid + 2 * r0 * gw, rows * gw, s.xs.data(), s.ys.data());
        cv.remap_linear(image(g12_.data(), H_, W_, 12), s.xs.data(), s.ys.data(), static_cast<int>(rows),
                        static_cast<int>(gw), s.sm.data(), Border::replicate);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t t = r * gw;
            // Each output row is offset by its absolute row times rs; channels 1 and 2 follow at
            // cs and 2 * cs.
            float* o = out + (r0 + r) * rs;
            correct(s.xs.data() + t, s.ys.data() + t, s.sm.data() + 12 * t, gw, o, o + cs, o + 2 * cs);
        }
    }
}

}  // namespace orvane::unified
