// AVX2 forms of the composition kernels (compose_kernels.h), compiled for
// AVX2 function by function and only called on processors that have it.
#include <immintrin.h>

#include <array>

#include "unified/compose/compose_kernels.h"

#define ORVANE_AVX2 __attribute__((target("avx2")))

namespace orvane::unified {

namespace {

ORVANE_AVX2 inline __m256 load_halves(const float* lo, const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// 4 x 4 transpose inside each 128-bit half.
ORVANE_AVX2 inline void transpose4(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xEE);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    d = _mm256_shuffle_ps(t1, t3, 0xEE);
}

ORVANE_AVX2 inline __m256 corrected(__m256 ax, __m256 ay, __m256 axy, __m256 p, __m256 dx, __m256 dy, __m256 dxy) {
    return _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(p, _mm256_mul_ps(ax, dx)), _mm256_mul_ps(ay, dy)),
                         _mm256_mul_ps(axy, dxy));
}

ORVANE_AVX2 inline __m256 weight(__m256 pos, __m256 one, __m256 half) {
    const __m256 f = _mm256_sub_ps(pos, _mm256_floor_ps(pos));
    return _mm256_mul_ps(_mm256_mul_ps(f, _mm256_sub_ps(one, f)), half);
}

}  // namespace

ORVANE_AVX2 void cone_correct_avx2(const float* xs, const float* ys, const float* sm12, std::size_t n, float* o0,
                                   float* o1, float* o2) {
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    std::size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        // Pixels p..p+3 in the low halves, p+4..p+7 in the high ones; after
        // the transposes register k of a group holds sample 4g + k of the
        // eight pixels in order.
        const float* q = sm12 + 12 * p;
        __m256 a0 = load_halves(q, q + 48), a1 = load_halves(q + 12, q + 60);
        __m256 a2 = load_halves(q + 24, q + 72), a3 = load_halves(q + 36, q + 84);
        __m256 b0 = load_halves(q + 4, q + 52), b1 = load_halves(q + 16, q + 64);
        __m256 b2 = load_halves(q + 28, q + 76), b3 = load_halves(q + 40, q + 88);
        __m256 c0 = load_halves(q + 8, q + 56), c1 = load_halves(q + 20, q + 68);
        __m256 c2 = load_halves(q + 32, q + 80), c3 = load_halves(q + 44, q + 92);
        transpose4(a0, a1, a2, a3);
        transpose4(b0, b1, b2, b3);
        transpose4(c0, c1, c2, c3);
        const __m256 ax = weight(_mm256_loadu_ps(xs + p), one, half);
        const __m256 ay = weight(_mm256_loadu_ps(ys + p), one, half);
        const __m256 axy = _mm256_mul_ps(ax, ay);
        _mm256_storeu_ps(o0 + p, corrected(ax, ay, axy, a0, a3, b2, c1));
        _mm256_storeu_ps(o1 + p, corrected(ax, ay, axy, a1, b0, b3, c2));
        _mm256_storeu_ps(o2 + p, corrected(ax, ay, axy, a2, b1, c0, c3));
    }
    cone_correct(xs + p, ys + p, sm12 + 12 * p, n - p, o0 + p, o1 + p, o2 + p);
}

namespace {

// 8 values to rounded int32: NaN and values below -1 clip to -1, values
// above 1 to 1; (v + 1) * 127.5 is then rounded half to even, as the
// conversion rounds in the default mode.
ORVANE_AVX2 inline __m256i scaled(const float* p, __m256 lo, __m256 hi, __m256 one, __m256 scale) {
    __m256 v = _mm256_max_ps(_mm256_loadu_ps(p), lo);  // the second operand when the first is NaN
    v = _mm256_min_ps(v, hi);
    return _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(v, one), scale));
}

// 32 values of one plane to 32 bytes in order.
ORVANE_AVX2 inline __m256i bytes32(const float* p, __m256 lo, __m256 hi, __m256 one, __m256 scale, __m256i order) {
    const __m256i w01 = _mm256_packs_epi32(scaled(p, lo, hi, one, scale), scaled(p + 8, lo, hi, one, scale));
    const __m256i w23 = _mm256_packs_epi32(scaled(p + 16, lo, hi, one, scale), scaled(p + 24, lo, hi, one, scale));
    // Packing works within 128-bit halves: dwords come out as 0 2 4 6 1 3 5 7.
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
}

// Byte masks that spread 16 bytes of one plane over the 48 bytes of 16 RGB
// pixels: for output block j and plane c, byte i takes plane byte (16j + i) / 3
// when (16j + i) % 3 == c, else zero.
constexpr std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> spread_masks() {
    std::array<std::array<std::array<std::int8_t, 16>, 3>, 3> m{};
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 16; ++i) {
                const int k = 16 * j + i;
                m[j][c][i] = static_cast<std::int8_t>(k % 3 == c ? k / 3 : -128);
            }
    return m;
}
constexpr auto SPREAD = spread_masks();

ORVANE_AVX2 inline void interleave16(__m128i r, __m128i g, __m128i b, std::uint8_t* out) {
    for (int j = 0; j < 3; ++j) {
        const __m128i mr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPREAD[j][0].data()));
        const __m128i mg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPREAD[j][1].data()));
        const __m128i mb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SPREAD[j][2].data()));
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                                       _mm_shuffle_epi8(b, mb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), v);
    }
}

}  // namespace

ORVANE_AVX2 void frame_rgb8_avx2(const float* chw, std::size_t plane, std::uint8_t* out) {
    const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f), one = _mm256_set1_ps(1.0f);
    const __m256 scale = _mm256_set1_ps(127.5f);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const float* r = chw;
    const float* g = chw + plane;
    const float* b = chw + 2 * plane;
    std::size_t p = 0;
    for (; p + 32 <= plane; p += 32) {
        const __m256i R = bytes32(r + p, lo, hi, one, scale, order);
        const __m256i G = bytes32(g + p, lo, hi, one, scale, order);
        const __m256i B = bytes32(b + p, lo, hi, one, scale, order);
        interleave16(_mm256_castsi256_si128(R), _mm256_castsi256_si128(G), _mm256_castsi256_si128(B),
                     out + 3 * p);
        interleave16(_mm256_extracti128_si256(R, 1), _mm256_extracti128_si256(G, 1),
                     _mm256_extracti128_si256(B, 1), out + 3 * (p + 16));
    }
    if (p == plane) return;
    // The last few pixels through the plain form, their planes side by side.
    const std::size_t rest = plane - p;
    alignas(32) float tail[3 * 32];
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < rest; ++i) tail[c * rest + i] = chw[c * plane + p + i];
    frame_rgb8(tail, rest, out + 3 * p);
}

}  // namespace orvane::unified
