#pragma once
// Audio feature kernels: standardising an encoder window, sampling the trunk's
// output at each video frame's position, and reducing the head's rows to
// three float16 feature rows per frame.
#include <cstddef>
#include <cstdint>

#include "unified/constants.h"

namespace orvane::unified {

inline constexpr std::int64_t kTrunkStep = 80;     // samples per trunk column
inline constexpr std::size_t kTrunkWidth = 640;    // values per trunk column
inline constexpr std::size_t kEmbWidth = 768;      // values per head row
inline constexpr std::size_t kGroups = GROUPS.size();  // feature rows per frame

// (b - mean) / sqrt(var + 1e-7) of a float64 buffer, in numpy's order of
// operations (float32 reciprocal deviation), written as float32.
void zscore_native(const double* b64, std::size_t n, float* out);

// Where frame gi of a window starting at `win_start` samples into the
// stream lies among the trunk's columns.
struct TrunkPos {
    std::int64_t i0;  // lower column (floor)
    double al;        // weight of the upper column, 0 <= al < 1
};
TrunkPos trunk_position(std::int64_t gi, std::int64_t win_start);

// The window of a block whose frames end (look-ahead included) at
// `frame_end`: [win_start, win_start + SWIN).
inline std::int64_t window_start(std::int64_t frame_end) { return frame_end * HOP - SWIN; }

// Fills x (B x 640 float32, every value on the float16 grid) with the trunk
// vectors of frames b0 .. b0 + B - 1.  `tr` is 640 rows of `lt` columns.
// Throws std::out_of_range when a frame falls outside the trunk's columns.
void sample_trunk(const float* tr, std::size_t lt, std::int64_t b0, std::size_t B, std::int64_t win_start, float* x);

// Reduces the head's output, B frames of `l` rows of 768 float32 values
// (l >= 12), to B x 3 x 768 float16 bits: each row the float32 mean of four
// float16-rounded head rows.
void group_means(const float* emb, std::size_t B, std::size_t l, std::uint16_t* out);

}  // namespace orvane::unified
