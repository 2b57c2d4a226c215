#include "local/render/audio_convert.h"

#include <cmath>
#include <cstring>

namespace orvane::local {

size_t element_count(size_t ndim, const int64_t* shape) {
    size_t n = 1;
    for (size_t i = 0; i < ndim; ++i) n *= static_cast<size_t>(shape[i]);
    return n;
}

namespace {

// Callers' arrays need not be aligned for their element type (a view into a
// byte buffer at an odd offset, a field of a packed record): every element
// is read through memcpy, which compilers turn into a plain load. Forced
// inline: the float kernels below are compiled with other optimisation
// options, and GCC will not otherwise inline across that, nor vectorise.
template <typename T>
[[gnu::always_inline]] inline T load(const T* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Row-major walk over a strided view; the innermost axis is handed to `row`
// as (pointer, length, stride) so the per-element work stays a tight loop.
template <typename T, typename Row>
void walk(const ArrayView<T>& v, Row&& row) {
    if (v.ndim == 0) {
        row(v.data, int64_t{1}, int64_t{1});
        return;
    }
    for (size_t i = 0; i < v.ndim; ++i)
        if (v.shape[i] == 0) return;
    const size_t last = v.ndim - 1;
    int64_t idx[64] = {};
    if (v.ndim > 64) return;  // numpy caps dimensions far below this
    for (;;) {
        const T* p = v.data;
        for (size_t d = 0; d < last; ++d) p += idx[d] * v.strides[d];
        row(p, v.shape[last], v.strides[last]);
        size_t d = last;
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < v.shape[d]) break;
            idx[d] = 0;
        }
    }
}

// Floating-point exception flags are never read here; letting the compiler
// ignore them lets it turn the selects below into vector min/max. Results
// are bit-identical either way.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

// Written as the processor's min/max selects so that the contiguous loop
// vectorises. A NaN carries no sample value: it becomes silence (0), never an
// undefined conversion and never a full-scale click.
template <typename F>
inline int16_t clip_scale(F x) {
    x = x == x ? x : F(0);
    x = x < F(1) ? x : F(1);
    x = x > F(-1) ? x : F(-1);
    const F y = x * F(32767);  // stays in F: a float32 array is scaled in single precision
    return static_cast<int16_t>(static_cast<int32_t>(y));  // truncates toward zero
}

template <typename F>
void float_to_int16_impl(const ArrayView<F>& in, int16_t* out) {
    walk(in, [&](const F* p, int64_t n, int64_t s) {
        if (s == 1) {
            for (int64_t i = 0; i < n; ++i) out[i] = clip_scale(load(p + i));
        } else {
            for (int64_t i = 0; i < n; ++i) out[i] = clip_scale(load(p + i * s));
        }
        out += n;
    });
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

}  // namespace

void gather_int16(const ArrayView<int16_t>& in, int16_t* out) {
    walk(in, [&](const int16_t* p, int64_t n, int64_t s) {
        if (s == 1) {
            std::memcpy(out, p, static_cast<size_t>(n) * sizeof(int16_t));
            out += n;
        } else {
            for (int64_t i = 0; i < n; ++i) out[i] = load(p + i * s);
            out += n;
        }
    });
}

void float_to_int16(const ArrayView<float>& in, int16_t* out) { float_to_int16_impl(in, out); }
void float_to_int16(const ArrayView<double>& in, int16_t* out) { float_to_int16_impl(in, out); }

void pcm16_to_float(const unsigned char* bytes, size_t samples, float* out) {
    for (size_t i = 0; i < samples; ++i) {
        int16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
    }
}

}  // namespace orvane::local
