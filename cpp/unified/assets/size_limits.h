#pragma once
// How large the sizes that an avatar's settings declare may be, and size
// arithmetic that cannot overflow.
//
// host.json and e3fit.json size the buffers a stream allocates (the detail
// model's window, the head model's control-point caches and hidden state, the
// eye noise, the blink features).  A file is not to be trusted with that: each
// size below is refused (ValueError naming the setting) before anything is
// allocated for it when it lies beyond its bound, so no settings file can make
// a process take gigabytes or be killed for it.  Every bound lies far beyond
// what the models of this kind use (the value in brackets) and keeps what one
// stream allocates for that size within some tens of megabytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::unified {

namespace limits {
inline constexpr std::int64_t kWindowTokens = 256;       // det_window: tokens the detail graph sees [tens]
inline constexpr std::int64_t kRowValues = 1024;         // det_F; entries of det_dims, det_flow_dims [under 69]
inline constexpr std::int64_t kFlowNoise = 1024;         // det_flow_D: flow-noise values per token
inline constexpr std::int64_t kSplineDegree = 16;        // head p, pf [3]
inline constexpr std::int64_t kPointsPerToken = 64;      // head nk [1]; nkf is at most C anyway
inline constexpr std::int64_t kHistory = 16384;          // head S: control points of a history window
inline constexpr std::int64_t kHiddenValues = 1 << 22;   // values of head hid_shape (16 MB in float32)
inline constexpr std::int64_t kHiddenAxes = 32;          // axes of head hid_shape
inline constexpr std::int64_t kCacheValues = 1 << 24;    // values of one control-point cache (64 MB)
inline constexpr std::int64_t kNoiseChannels = 256;      // AR(2) eye-noise channels [12]
inline constexpr std::int64_t kFeatureColumns = 256;     // blink features per frame, fe included [2 to 4]
inline constexpr std::int64_t kWindows = 64;             // blink averaging windows [2]
inline constexpr std::int64_t kWindowOffset = 1 << 15;   // |a| and |b| of a window, in frames [25]
// Frame numbers a stream can reach (about 1,400 years at 25 frames a second),
// so that sample offsets computed from them never overflow.
inline constexpr std::int64_t kFramePosition = std::int64_t{1} << 40;
}  // namespace limits

// `value` when lo <= value <= hi; otherwise ValueError
// "<what> is <value>: an avatar's lies within lo .. hi".
std::int64_t bounded(std::int64_t value, std::int64_t lo, std::int64_t hi, const std::string& what);

// `value` when it is at most hi; otherwise ValueError as above (values below
// the range are left to the reader's own checks).
std::int64_t at_most(std::int64_t value, std::int64_t hi, const std::string& what);

// ValueError "<what> is too large".
[[noreturn]] void size_too_large(const char* what);

// a * b and a + b of sizes or positions of one integer type, or ValueError
// "<what> is too large" when the result does not fit.
template <class T>
T checked_mul(T a, T b, const char* what = "array size") {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) size_too_large(what);
    return r;
}
template <class T>
T checked_add(T a, T b, const char* what = "array size") {
    T r;
    if (__builtin_add_overflow(a, b, &r)) size_too_large(what);
    return r;
}
// The number of elements of an array of this shape.
std::size_t checked_count(const std::vector<std::size_t>& shape, const char* what = "array size");

// A list of sizes as settings write it and messages show it: "[1, 6]".
std::string sizes_text(const std::vector<std::int64_t>& sizes);

// An input of one of the pack's graphs and the shape that the settings make it.
struct GraphInput {
    std::string role;   // "det", "head_ctx", ...
    std::string input;
    std::vector<std::int64_t> shape;
    std::string why;    // the settings that make it, e.g. "head.S 8"
};

// One input of a graph as its file declares it: a length per axis, none for an
// axis left free.
using DeclaredShape = std::vector<std::optional<std::int64_t>>;

// ValueError when the declared shape of an input contradicts the shape the
// settings make: another number of axes, or a fixed length that differs.
void check_declared_input(const GraphInput& want, const DeclaredShape& declared);

}  // namespace orvane::unified
