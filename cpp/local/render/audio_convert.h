#pragma once
// Speech arrives as int16 or float arrays of any shape and memory layout; the
// engines want 16 kHz int16 PCM in row-major element order, and the native
// runtime wants float32. These kernels walk strided input once and write
// straight into the caller's output buffer, so the only copy is the output.
#include <cstddef>
#include <cstdint>

namespace orvane::local {

// A read-only n-dimensional view; strides are counted in elements, as the
// array exchange protocols give them, and may be negative or zero. `data`
// need not be aligned for T.
template <typename T>
struct ArrayView {
    const T* data = nullptr;
    size_t ndim = 0;
    const int64_t* shape = nullptr;
    const int64_t* strides = nullptr;
};

// Number of elements (1 for a zero-dimensional view).
size_t element_count(size_t ndim, const int64_t* shape);

// int16 elements, gathered in row-major order.
void gather_int16(const ArrayView<int16_t>& in, int16_t* out);

// Clip to [-1, 1], scale by 32767 and truncate toward zero, computed in the
// array's own precision; NaN becomes 0 (it has no sensible sample value,
// and a fixed one keeps the conversion defined).
void float_to_int16(const ArrayView<float>& in, int16_t* out);
void float_to_int16(const ArrayView<double>& in, int16_t* out);

// Native-order 16-bit PCM bytes to float32 divided by 32768, so -32768 maps
// to -1.0 and 32767 to just below 1.0. `bytes` need not be aligned.
void pcm16_to_float(const unsigned char* bytes, size_t samples, float* out);

}  // namespace orvane::local
