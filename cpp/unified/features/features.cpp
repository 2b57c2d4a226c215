/*
 * Audio feature kernels. zscore_native standardises a float64 buffer. trunk_position places each
 * video frame among the trunk's columns, and sample_trunk blends the two nearest columns for every
 * trunk row. group_means averages fixed groups of head rows. Both the trunk samples and the head
 * rows are rounded through float16, so every output lies on the float16 grid.
 */
#include "unified/features/features.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

#include "unified/assets/float16.h"
#include "unified/assets/pairwise_sum.h"

namespace orvane::unified {

void zscore_native(const double* b64, std::size_t n, float* out) {
    const double mean = numpy_mean(b64, n);
    // The squared deviations are summed in numpy's pairwise order, so they
    // need a buffer of their own; blocks keep it small for long inputs.
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = b64[i] - mean;
        dev[i] = d * d;
    }
    const double var = numpy_mean(dev.data(), n);
    // The reciprocal is formed in float32, because var and 1e-7 are both cast first. It is then
    // widened, so the final product is computed in double before it is cast to float.
    const float inv = 1.0f / std::sqrt(float(var) + float(1e-7));
    const double inv64 = inv;
    for (std::size_t i = 0; i < n; ++i) out[i] = float((b64[i] - mean) * inv64);
}

TrunkPos trunk_position(std::int64_t gi, std::int64_t win_start) {
    const std::int64_t h = TW / 2;
    std::int64_t f0 = 0;
    // Before TW frames, f0 stays 0. After that, f0 snaps to a multiple of h one half-window behind
    // gi's own; for example, with TW = 8 (h = 4), gi = 13 gives f0 = (3 - 1) * 4 = 8.
    if (gi >= TW) {
        // floor division: gi >= TW > 0 here, so plain division floors
        f0 = (gi / h - 1) * h;
    }
    // This is frame f0's stream position f0*HOP measured from the window start in trunk columns,
    // plus SP8 columns for each frame after f0.
    const double p = double(f0 * HOP - win_start) / double(kTrunkStep) + double(gi - f0) * SP8;
    const double fl = std::floor(p);
    TrunkPos pos;
    // Flooring before the cast rounds a negative p toward minus infinity, so sample_trunk can
    // reject the result as a negative column.
    pos.i0 = std::int64_t(fl);
    pos.al = p - fl;
    return pos;
}

void sample_trunk(const float* tr, std::size_t lt, std::int64_t b0, std::size_t B, std::int64_t win_start, float* x) {
    struct Col {
        std::size_t i0, i1;
        double w0, w1;
    };
    std::vector<Col> cols(B);
    for (std::size_t j = 0; j < B; ++j) {
        const std::int64_t gi = b0 + std::int64_t(j);
        const TrunkPos pos = trunk_position(gi, win_start);
        if (pos.i0 < 0 || std::size_t(pos.i0) >= lt)
            throw std::out_of_range("frame " + std::to_string(gi) + " lies at trunk column " +
                                    std::to_string(pos.i0) + ", outside the trunk's " + std::to_string(lt) +
                                    " columns");
        const std::size_t i0 = std::size_t(pos.i0);
        // The upper column is clamped to the last one, so a frame on the last column blends that
        // column with itself.
        cols[j] = Col{i0, std::min(i0 + 1, lt - 1), 1.0 - pos.al, pos.al};
    }
    // Row by row: a trunk row is contiguous, so every frame's two columns
    // come from memory already in cache.
    for (std::size_t r = 0; r < kTrunkWidth; ++r) {
        const float* row = tr + r * lt;
        for (std::size_t j = 0; j < B; ++j) {
            const Col& c = cols[j];
            // The blend is done in double, narrowed to float, and then rounded through float16.
            const double v = c.w0 * double(row[c.i0]) + c.w1 * double(row[c.i1]);
            x[j * kTrunkWidth + r] = f16rt(float(v));
        }
    }
}

void group_means(const float* emb, std::size_t B, std::size_t l, std::uint16_t* out) {
    // The check is made against the end of the last group, the highest head row any group reads.
    if (l < std::size_t(GROUPS.back().second))
        throw std::invalid_argument("head output has " + std::to_string(l) + " rows per frame, needs at least 12");
    float sum[kEmbWidth];
    for (std::size_t b = 0; b < B; ++b) {
        const float* e = emb + b * l * kEmbWidth;
        for (std::size_t g = 0; g < kGroups; ++g) {
            // Per value: 0 + row a + row a+1 + ..., the rows in order.
            for (std::size_t c = 0; c < kEmbWidth; ++c) sum[c] = 0.0f;
            const auto [a, b_] = GROUPS[g];
            for (std::size_t r = std::size_t(a); r < std::size_t(b_); ++r) {
                const float* row = e + r * kEmbWidth;
                // Each head value is rounded to float16 before it is added in float32, in row
                // order. The mean is then formed in float32 and stored as half bits.
                for (std::size_t c = 0; c < kEmbWidth; ++c) sum[c] += f16rt(row[c]);
            }
            std::uint16_t* o = out + (b * kGroups + g) * kEmbWidth;
            for (std::size_t c = 0; c < kEmbWidth; ++c) o[c] = float_to_half(sum[c] / float(b_ - a));
        }
    }
}

}  // namespace orvane::unified
