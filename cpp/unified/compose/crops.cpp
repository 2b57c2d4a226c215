/*
 * Maps each frame pixel's sampling-grid value to a position in a crop's pixel space. It then finds
 * the bounding box of frame pixels whose bilinear neighbourhood touches the crop, and blends the
 * crop's colour over that box through its resampled mask. locate_crop runs first and leaves the
 * box's float32 position maps in CompositeWork X and Y. paste_crop reads those maps, so both calls
 * must share one work object, with no other locate_crop on it in between. The reference path
 * stores every pixel's position, while the scan path only flags rows and columns and recomputes
 * positions over the box.
 */
#include "unified/compose/crops.h"

#include <algorithm>
#include <type_traits>

#include "unified/compose/cv_ops.h"

namespace orvane::unified {

namespace {

// One axis of the mapping from grid values to crop pixel-centre positions:
// the two quotients in double, then every per-pixel step in the grid's own
// precision, in a fixed order: multiply, add, subtract 1, add 1, scale by
// the crop size, halve, move to pixel centres.
template <class G>
struct Axis {
    G q, p, size;
    // q and p fold the region into one multiply-add per sample: g*q + p equals 2*(F - lo)/(hi -
    // lo), where F = (g + 1)*FRAME_S/2 is the frame edge coordinate. With lo = 128 and hi = 384, q
    // = 2 and p = 1.
    Axis(double lo, double hi, std::size_t n)
        : q(static_cast<G>(FRAME_S / (hi - lo))), p(static_cast<G>((FRAME_S - 2.0 * lo) / (hi - lo))),
          size(static_cast<G>(n)) {}
    // Trace with lo = 128, hi = 384, size = 64: g = 0 gives u = 0 and 32 - 0.5 = 31.5, the crop's
    // middle. g = -0.5 (frame edge 128 = lo) gives u = -1 and -0.5, the crop's outer edge. The
    // subtract-then-add of one is not folded away, since in floating point that can change the
    // last bits.
    G operator()(G g) const {
        const G one = 1, half = static_cast<G>(0.5);
        const G u = (g * q + p) - one;
        return ((u + one) * size) * half - half;
    }
    // Whether a position's bilinear neighbourhood touches the crop.
    bool reaches(G pos) const { return (pos > G(-1)) & (pos < size); }
};

template <class G>
struct Axes {
    Axis<G> x, y;
    // x takes the column bounds and the crop width w, y the row bounds and the height h; the
    // arguments come as h, w.
    Axes(const Roi& roi, std::size_t h, std::size_t w) : x(roi.x0, roi.x1, w), y(roi.y0, roi.y1, h) {}
};

template <class G>
std::vector<G>& pos_buf(CompositeWork& w, bool x) {
    // Float grids use ix/iy and double grids ixd/iyd, chosen at compile time.
    if constexpr (std::is_same_v<G, float>) return x ? w.ix : w.iy;
    else return x ? w.ixd : w.iyd;
}

// Finds the first and last flagged row and column; the end indices are one past the last. Example:
// rows {0,1,1,0} give ra = 1 and rb = rend - r1 = 3. No flagged row returns the all-zero box,
// which is empty. A flagged row implies a flagged column, since both are set together, so the
// column searches then succeed.
CropBox box_of(const std::vector<unsigned char>& rows, const std::vector<unsigned char>& cols) {
    CropBox box;
    const auto r0 = std::find(rows.begin(), rows.end(), 1);
    if (r0 == rows.end()) return box;
    const auto r1 = std::find(rows.rbegin(), rows.rend(), 1);
    const auto c0 = std::find(cols.begin(), cols.end(), 1);
    const auto c1 = std::find(cols.rbegin(), cols.rend(), 1);
    box.ra = static_cast<std::size_t>(r0 - rows.begin());
    box.rb = static_cast<std::size_t>(rows.rend() - r1);
    box.ca = static_cast<std::size_t>(c0 - cols.begin());
    box.cb = static_cast<std::size_t>(cols.rend() - c1);
    return box;
}

// Every position kept, then the box and its maps read from them.
template <class G>
CropBox locate_reference(const G* gm, std::size_t H, std::size_t W, const Axes<G>& a, CompositeWork& work) {
    auto& ix = pos_buf<G>(work, true);
    auto& iy = pos_buf<G>(work, false);
    // Every pixel's position is kept, so the buffers grow to H*W. The flags are reset on each call
    // because they are only ever set, never cleared.
    ix.resize(H * W);
    iy.resize(H * W);
    work.row_in.assign(H, 0);
    work.col_in.assign(W, 0);
    for (std::size_t r = 0; r < H; ++r) {
        for (std::size_t c = 0; c < W; ++c) {
            const std::size_t p = r * W + c;
            const G x = a.x(gm[2 * p]);
            const G y = a.y(gm[2 * p + 1]);
            ix[p] = x;
            iy[p] = y;
            // With size 64, positions -0.5 and 63.5 reach the crop (half weight on an edge pixel),
            // while -1 and 64 do not.
            if (a.x.reaches(x) && a.y.reaches(y)) {
                work.row_in[r] = 1;
                work.col_in[c] = 1;
            }
        }
    }
    // Pixels inside the box whose own sample misses the crop still get positions; the remap
    // borders decide what they read.
    const CropBox box = box_of(work.row_in, work.col_in);
    if (box.empty()) return box;
    const std::size_t bh = box.rb - box.ra, bw = box.cb - box.ca;
    work.X.resize(bh * bw);
    work.Y.resize(bh * bw);
    for (std::size_t r = 0; r < bh; ++r) {
        // src is the box's left edge in row r of the full-frame buffers; only the box is copied,
        // converted to float32 for the remap.
        const std::size_t src = (box.ra + r) * W + box.ca;
        for (std::size_t c = 0; c < bw; ++c) {
            work.X[r * bw + c] = static_cast<float>(ix[src + c]);
            work.Y[r * bw + c] = static_cast<float>(iy[src + c]);
        }
    }
    return box;
}

// One grid row: whether any sample reaches the crop; columns whose sample
// does are marked in `cols`.  Nothing is stored per pixel, so the loop is
// a few vector operations per pixel.
template <class G>
__attribute__((always_inline)) inline unsigned char scan_row_impl(const G* g, std::size_t W, const Axes<G>& a,
                                                                 unsigned char* __restrict cols) {
    // any becomes the row's flag. cols is OR-ed, so it accumulates over all rows and must be
    // zeroed by the caller beforehand.
    unsigned char any = 0;
    for (std::size_t c = 0; c < W; ++c) {
        // Both tests always run, without a branch between them, so that the
        // loop vectorises.
        const unsigned char in = static_cast<unsigned char>(a.x.reaches(a.x(g[2 * c]))) &
                                 static_cast<unsigned char>(a.y.reaches(a.y(g[2 * c + 1])));
        cols[c] |= in;
        any |= in;
    }
    return any;
}

// target_clones builds AVX-512, AVX2 and baseline copies and picks one for the running CPU at load
// time; always_inline puts the loop into each copy.
__attribute__((target_clones("avx512f", "avx2", "default")))
unsigned char scan_row(const float* g, std::size_t W, const Axes<float>& a, unsigned char* cols) {
    return scan_row_impl(g, W, a, cols);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
unsigned char scan_row(const double* g, std::size_t W, const Axes<double>& a, unsigned char* cols) {
    return scan_row_impl(g, W, a, cols);
}

template <class G>
__attribute__((always_inline)) inline void box_maps_impl(const G* g, std::size_t n, const Axes<G>& a,
                                                        float* __restrict X, float* __restrict Y) {
    for (std::size_t c = 0; c < n; ++c) {
        X[c] = static_cast<float>(a.x(g[2 * c]));
        Y[c] = static_cast<float>(a.y(g[2 * c + 1]));
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void box_maps(const float* g, std::size_t n, const Axes<float>& a, float* X, float* Y) {
    box_maps_impl(g, n, a, X, Y);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void box_maps(const double* g, std::size_t n, const Axes<double>& a, float* X, float* Y) {
    box_maps_impl(g, n, a, X, Y);
}

// Only flags while scanning; the positions are computed again, the same
// way, over the box alone.
template <class G>
CropBox locate_scan(const G* gm, std::size_t H, std::size_t W, const Axes<G>& a, CompositeWork& work) {
    work.row_in.assign(H, 0);
    work.col_in.assign(W, 0);
    // Row r of the grid starts 2*r*W values in, since each pixel holds an (x, y) pair.
    for (std::size_t r = 0; r < H; ++r) work.row_in[r] = scan_row(gm + 2 * r * W, W, a, work.col_in.data());
    const CropBox box = box_of(work.row_in, work.col_in);
    if (box.empty()) return box;
    const std::size_t bh = box.rb - box.ra, bw = box.cb - box.ca;
    work.X.resize(bh * bw);
    work.Y.resize(bh * bw);
    // Each box row is a contiguous run of bw grid pairs, written into its own row of the bw-wide
    // maps.
    for (std::size_t r = 0; r < bh; ++r)
        box_maps(gm + 2 * ((box.ra + r) * W + box.ca), bw, a, work.X.data() + r * bw, work.Y.data() + r * bw);
    return box;
}

// m * colour + (1 - m) * frame for one channel of one box row.
template <class O>
__attribute__((always_inline)) inline void blend_row_impl(O* __restrict px, std::ptrdiff_t xs, const float* m,
                                                         const float* wv, std::size_t n) {
    // A unit stride gets its own loop so that it vectorises, and both loops compute the same sum.
    // The colour term is rounded to O before the add, and the frame term is computed in O.
    if (xs == 1) {
        for (std::size_t c = 0; c < n; ++c)
            px[c] = static_cast<O>(m[c] * wv[3 * c]) + static_cast<O>(1.0f - m[c]) * px[c];
        return;
    }
    for (std::size_t c = 0; c < n; ++c) {
        O& v = px[static_cast<std::ptrdiff_t>(c) * xs];
        v = static_cast<O>(m[c] * wv[3 * c]) + static_cast<O>(1.0f - m[c]) * v;
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void blend_row(float* px, std::ptrdiff_t xs, const float* m, const float* wv, std::size_t n) {
    blend_row_impl(px, xs, m, wv, n);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void blend_row(double* px, std::ptrdiff_t xs, const float* m, const float* wv, std::size_t n) {
    blend_row_impl(px, xs, m, wv, n);
}

}  // namespace

template <class G>
CropBox locate_crop(const G* gm, std::size_t H, std::size_t W, const Roi& roi, std::size_t h, std::size_t w,
                    CompositeWork& work, CompositionPath path) {
    // The region's axis constants are built once per call and shared by every pixel of the grid.
    const Axes<G> a(roi, h, w);
    return path == CompositionPath::reference ? locate_reference(gm, H, W, a, work) : locate_scan(gm, H, W, a, work);
}

template <class G>
CropBox locate_crop(const G* gm, std::size_t H, std::size_t W, const Roi& roi, std::size_t h, std::size_t w,
                    CompositeWork& work) {
    // The path is read from composition_path() on each call.
    return locate_crop(gm, H, W, roi, h, w, work, composition_path());
}

template <class O>
void paste_crop(FrameRef<O> o, const CropBox& box, const float* rgb_hwc, std::size_t h, std::size_t w,
                const float* mask, std::size_t mh, std::size_t mw, std::size_t mask_rs, CompositeWork& work) {
    // An empty box returns before the maps are read, since locate_crop does not fill X and Y for
    // it.
    if (box.empty()) return;
    const CvOps& cv = cv_ops();
    // Box sizes are narrowed to int for the remap interface.
    const int bh = static_cast<int>(box.rb - box.ra), bw = static_cast<int>(box.cb - box.ca);
    const std::size_t nb = static_cast<std::size_t>(bh) * bw;
    work.m.resize(nb);
    work.wv.resize(nb * 3);
    // The same X, Y maps drive both remaps: the mask with a zero border into bh x bw opacities,
    // the colour with a replicated edge into bh x bw x 3 values.
    cv.remap_linear(ImageF32{mask, static_cast<int>(mh), static_cast<int>(mw), 1, mask_rs * sizeof(float)},
                    work.X.data(), work.Y.data(), bh, bw, work.m.data(), Border::zero);
    cv.remap_linear(ImageF32{rgb_hwc, static_cast<int>(h), static_cast<int>(w), 3, w * 3 * sizeof(float)},
                    work.X.data(), work.Y.data(), bh, bw, work.wv.data(), Border::replicate);
    for (int r = 0; r < bh; ++r) {
        // row points at channel 0 of the box's first pixel in frame row ra + r.
        O* row = o.data + static_cast<std::ptrdiff_t>(box.ra + r) * o.rs + static_cast<std::ptrdiff_t>(box.ca) * o.xs;
        // Each channel's pass offsets wv by ch, so wv[3*c] inside blend_row is that channel of
        // pixel c.
        for (int ch = 0; ch < 3; ++ch)
            blend_row(row + ch * o.cs, o.xs, work.m.data() + r * bw, work.wv.data() + 3 * r * bw + ch,
                      static_cast<std::size_t>(bw));
    }
}

// Only float and double grids and frames are instantiated.
template CropBox locate_crop<float>(const float*, std::size_t, std::size_t, const Roi&, std::size_t, std::size_t,
                                    CompositeWork&, CompositionPath);
template CropBox locate_crop<double>(const double*, std::size_t, std::size_t, const Roi&, std::size_t,
                                     std::size_t, CompositeWork&, CompositionPath);
template CropBox locate_crop<float>(const float*, std::size_t, std::size_t, const Roi&, std::size_t, std::size_t,
                                    CompositeWork&);
template CropBox locate_crop<double>(const double*, std::size_t, std::size_t, const Roi&, std::size_t,
                                     std::size_t, CompositeWork&);
template void paste_crop<float>(FrameRef<float>, const CropBox&, const float*, std::size_t, std::size_t,
                                const float*, std::size_t, std::size_t, std::size_t, CompositeWork&);
template void paste_crop<double>(FrameRef<double>, const CropBox&, const float*, std::size_t, std::size_t,
                                 const float*, std::size_t, std::size_t, std::size_t, CompositeWork&);

}  // namespace orvane::unified
