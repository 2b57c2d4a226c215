#pragma once
// PCM conversion and linear resampling of pushed speech.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::streaming {

// int16 (or any numeric) samples to float32, each divided by `full_scale`;
// the division is done in float32, as the streaming records scale samples.
template <typename T>
void to_f32_scaled(const T* in, std::size_t n, float full_scale, float* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / full_scale;
}

// Number of samples that `size` samples at `src_sr` Hz become at `dst_sr` Hz:
// size x dst / src rounded to the nearest integer, ties to even. Empty when
// `src_sr` is 0 (the caller reports the division by zero).
// A count beyond the int64 range saturates (no array can hold it anyway).
std::optional<std::int64_t> resampled_length(std::int64_t size, std::int64_t src_sr, std::int64_t dst_sr);

// The same for rates that are not whole numbers (a caller's 24000.0, say):
// size x dst / src in double arithmetic, rounded to nearest, ties to even.
// Empty when `src_sr` is 0; NaN or infinite when the rates give no count.
std::optional<double> resampled_length_real(std::int64_t size, double src_sr, double dst_sr);

// Linear interpolation of `pcm` (positions i / size) at the positions j / n,
// in double precision; past the last input position the last sample holds.
// `out` must hold n samples. Conversion to T truncates toward zero.
template <typename T>
void resample_linear_into(const T* pcm, std::size_t size, std::size_t n, T* out) {
    const double dsize = static_cast<double>(size);
    const double dn = static_cast<double>(n);
    const double last = static_cast<double>(size - 1) / dsize;
    std::size_t i = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double x = static_cast<double>(j) / dn;
        double y;
        if (x >= last) {
            y = static_cast<double>(pcm[size - 1]);
        } else {
            // Positions only grow, so the bracketing pair moves forward.
            while (i + 1 < size && static_cast<double>(i + 1) / dsize <= x) ++i;
            const double x0 = static_cast<double>(i) / dsize;
            const double x1 = static_cast<double>(i + 1) / dsize;
            const double y0 = static_cast<double>(pcm[i]);
            const double y1 = static_cast<double>(pcm[i + 1]);
            y = (x == x0) ? y0 : y0 + (y1 - y0) * (x - x0) / (x1 - x0);
        }
        out[j] = static_cast<T>(y);
    }
}

// Rates at which pushed speech is taken: a rate outside them is a caller's
// mistake (a rate of 0, a count of channels, milliseconds) that would divide
// by zero or stretch a short piece into minutes of frames.
inline constexpr double kMinInputRateHz = 4000.0;
inline constexpr double kMaxInputRateHz = 384000.0;

// Whether `hz` is a finite rate from kMinInputRateHz to kMaxInputRateHz.
bool input_rate_ok(double hz);

// Seconds that `nbytes` of 16-bit PCM last at `sample_rate` Hz, a rate of 0
// counting as 1: the arrival bookkeeping's measure of a pushed piece.
double pcm_bytes_seconds(std::int64_t nbytes, double sample_rate);

}  // namespace orvane::streaming
