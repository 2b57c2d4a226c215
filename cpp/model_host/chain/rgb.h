#pragma once
// Conversion of decoded planar float images (3 planes R, G, B of FH x FW
// values, nominally 0..1) to interleaved RGB888, with the bundle's colour
// correction applied on the way, and the process-wide pool that converts the
// frames of a chunk side by side.
//
// Pixel rule: value * 255 in the input's precision, clipped to [0, 255],
// truncated toward zero; NaN gives 0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/thread_pool.h"
#include "model_host/chain/color.h"
#include "model_host/chain/constants.h"

namespace orvane::model_host {

inline constexpr const char* RGB_THREADS_ENV = "ONDREL2_RGB_THREADS";
inline constexpr const char* RGB_THREAD_PREFIX = "o2-rgb";

inline std::uint8_t px_byte(float v) {
    float y = v * 255.0f;
    y = y > 0.0f ? y : 0.0f;  // NaN fails the test and becomes 0
    y = y < 255.0f ? y : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(y));
}
inline std::uint8_t px_byte(double v) {
    double y = v * 255.0;
    y = y > 0.0 ? y : 0.0;
    y = y < 255.0 ? y : 255.0;
    return static_cast<std::uint8_t>(static_cast<int>(y));
}

// One planar image of n_pixels per plane -> n_pixels * 3 interleaved bytes.
// `cc` may be null.  The input is only read.
void px_to_rgb888(const float* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out);
void px_to_rgb888(const double* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out);

// The portable float32 path, which processors without AVX2 take;
// px_to_rgb888 picks the fastest path at run time (see RgbPath below).
// Exposed so that the paths can be checked against each other.
void px_to_rgb888_portable(const float* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out);

// The float32 conversion paths.  `portable` is plain C++ (built in versions
// for several instruction sets, picked by the loader); `avx2` and `avx512`
// are hand-written for processors with AVX2, and with AVX-512 byte permutes
// (F, BW, VBMI).  Every path gives the same bytes for every input.
enum class RgbPath : int { portable = 0, avx2 = 1, avx512 = 2 };
const char* rgb_path_name(RgbPath path);  // "portable", "avx2", "avx512"
std::optional<RgbPath> rgb_path_from_name(std::string_view name);
bool rgb_path_supported(RgbPath path);
// The paths this processor can run, in the order above.
std::vector<RgbPath> rgb_paths_supported();
// The fastest path this processor can run, chosen once.
RgbPath rgb_path_best();
// The path float32 frames take now: the forced one, else the best.
RgbPath rgb_path();
// Makes every later float32 conversion take `path` (nullopt: back to the
// best), for comparing the paths' bytes and speed.  std::invalid_argument
// for a path this processor cannot run.
void rgb_force_path(std::optional<RgbPath> path);
// One image through the given path; std::invalid_argument when this
// processor cannot run it.
void px_to_rgb888_path(RgbPath path, const float* chw, std::size_t n_pixels, const ColorCorrect* cc,
                       std::uint8_t* out);

// A frame of FH x FW pixels per plane, float32 or float64.
struct FrameRef {
    const void* data = nullptr;
    bool is_double = false;
};

// Converts frames [lo, hi) into the rows of `out` with the same indexes
// (out holds n x FRAME_BYTES bytes), on the calling thread.
void convert_range(const FrameRef* frames, std::uint8_t* out, std::size_t lo, std::size_t hi,
                   const ColorCorrect* cc);

// Converts a chunk into `out` (caller-owned, n_frames * FRAME_BYTES bytes).
// With workers <= 1 or fewer than two frames it runs on the calling thread;
// otherwise the frames are split into min(n, workers) contiguous ranges: the
// calling thread converts the first, the RGB pool (created on first use with
// that count) the others, and once done with its own the calling thread
// takes the frames of the others that no worker has reached yet, from their
// ends.  Returns when every frame is converted.  No allocation beyond the
// range list.
void convert_chunk(const FrameRef* frames, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers);
// Frames given as pointers to FH x FW x 3 float32 planes each.
void convert_chunk(const float* const* frames, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers);
// Frames stored back to back: images holds n_frames * FRAME_VALUES floats.
void convert_chunk(const float* images, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers);

// The process-wide pool: created by the first call with max(1, n) workers,
// returned unchanged to every later call.
ThreadPool& rgb_pool(int n);
// Its worker count, or nullopt while it does not exist.
std::optional<std::size_t> rgb_pool_size();

// min(8, usable_cpus / 3), at least 1.
int rgb_threads_default(int usable_cpus);
// The worker count from ONDREL2_RGB_THREADS, read now: an integer below 1
// gives 1; a value that is not an integer is logged and the default used;
// unset or blank gives the default.
int rgb_threads(int usable_cpus);
// The same with effective_cpu_count() as the usable processor count.
int rgb_threads();

}  // namespace orvane::model_host
