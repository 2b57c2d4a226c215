#pragma once
// WSOLA (waveform-similarity overlap-add) time compression of 16 kHz mono
// audio, on a fixed working scale so that results are reproducible bit for
// bit: each sample becomes an integer of 24 bits' range held in a float,
// candidates are scored in double with a running sum in sample order, and the
// cross-fade is two float products added in float.
#include <cstddef>
#include <vector>

namespace orvane::model_host {

inline constexpr int SR_WSOLA_SEGMENT = 1312;  // one block plus one cross-fade
inline constexpr int SR_WSOLA_OVERLAP = 192;   // cross-fade length
inline constexpr int SR_WSOLA_SEARCH = 235;    // candidate starts per block
inline constexpr double WSOLA_DEFAULT_FACTOR = 1.25;

// Audio sample -> working scale (value * 2^31 truncated, clipped to int32,
// divided by 128 rounding halves up).  NaN stays NaN; +-inf saturate.
float wsola_to_buf(double x);
// Working scale -> audio (nearest integer, halves up, * 128, clipped, / 2^31).
float wsola_from_buf(float v);

// Output length for n input samples: floor(n / factor + 0.5), 0 when that is
// negative or not a number.  Throws std::domain_error for a factor of 0.
std::size_t wsola_output_length(std::size_t n, double factor = WSOLA_DEFAULT_FACTOR);

// Reused working memory; one per thread that compresses.  Grows to the
// largest input seen and is not shrunk, so a steady caller allocates nothing.
struct WsolaScratch {
    std::vector<float> padded;
};

// Compresses n samples at `in` into wsola_output_length(n, factor) samples at
// `out` (caller-owned; must not overlap `in`).  Pure: no state survives the
// call except the scratch's capacity.
void wsola_compress(const float* in, std::size_t n, float* out, WsolaScratch& scratch,
                    double factor = WSOLA_DEFAULT_FACTOR);
void wsola_compress(const double* in, std::size_t n, float* out, WsolaScratch& scratch,
                    double factor = WSOLA_DEFAULT_FACTOR);

}  // namespace orvane::model_host
