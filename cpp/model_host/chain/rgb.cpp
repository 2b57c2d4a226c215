#include "model_host/chain/rgb.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <pthread.h>
#include <string>
#include <vector>

#include <immintrin.h>

#include "common/env.h"
#include "common/pyrules/numbers.h"
#include "common/pyrules/repr.h"
#include "common/pyrules/space.h"
#include "model_host/bundle/cpu.h"
#include "model_host/bundle/log.h"

namespace orvane::model_host {
namespace {

// Pixels per inner block: the three byte planes of a block stay in L1.
constexpr std::size_t BLOCK = 1024;

template <typename T>
__attribute__((always_inline)) inline void quantise(const T* src, std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = px_byte(src[i]);
}

template <typename T>
__attribute__((always_inline)) inline void convert_planar(const T* chw, std::size_t n_pixels,
                                                          const std::uint8_t* table, std::uint8_t* out) {
    const T* r = chw;
    const T* g = chw + n_pixels;
    const T* b = chw + 2 * n_pixels;
    alignas(64) std::uint8_t r8[BLOCK];
    alignas(64) std::uint8_t g8[BLOCK];
    alignas(64) std::uint8_t b8[BLOCK];
    for (std::size_t p0 = 0; p0 < n_pixels; p0 += BLOCK) {
        const std::size_t m = std::min(BLOCK, n_pixels - p0);
        quantise(r + p0, r8, m);
        quantise(g + p0, g8, m);
        quantise(b + p0, b8, m);
        std::uint8_t* o = out + 3 * p0;
        if (table) {
            const std::uint8_t* t0 = table;
            const std::uint8_t* t1 = table + 256;
            const std::uint8_t* t2 = table + 512;
            for (std::size_t i = 0; i < m; ++i) {
                o[3 * i] = t0[r8[i]];
                o[3 * i + 1] = t1[g8[i]];
                o[3 * i + 2] = t2[b8[i]];
            }
        } else {
            for (std::size_t i = 0; i < m; ++i) {
                o[3 * i] = r8[i];
                o[3 * i + 1] = g8[i];
                o[3 * i + 2] = b8[i];
            }
        }
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void convert_f32_generic(const float* chw, std::size_t n_pixels, const std::uint8_t* table, std::uint8_t* out) {
    convert_planar(chw, n_pixels, table, out);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void convert_f64(const double* chw, std::size_t n_pixels, const std::uint8_t* table, std::uint8_t* out) {
    convert_planar(chw, n_pixels, table, out);
}

// Processors with byte permutes over 64-byte registers do the whole pixel
// road in registers, 64 pixels at a time: scale, clip and truncate 16 floats
// per step, narrow to bytes, look the bytes up in the 256-entry table with
// two 128-entry permutes, and interleave the three planes with permutes.
#define O2_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct InterleaveIndex {
    alignas(64) std::uint8_t rg[3][64];  // source byte for each output byte: r at i, g at 64 + i
    alignas(64) std::uint8_t b[3][64];   // source byte in the blue plane
    std::uint64_t from_b[3];             // output bytes that come from blue
    InterleaveIndex() {
        for (int k = 0; k < 3; ++k) {
            from_b[k] = 0;
            for (int j = 0; j < 64; ++j) {
                const int p = 64 * k + j, px = p / 3, ch = p % 3;
                rg[k][j] = static_cast<std::uint8_t>(ch == 1 ? 64 + px : px);
                b[k][j] = static_cast<std::uint8_t>(px);
                if (ch == 2) from_b[k] |= std::uint64_t{1} << j;
            }
        }
    }
};
const InterleaveIndex kInterleave;

// GCC 12 takes the undefined pass-through operand inside the AVX-512
// intrinsics (_mm512_max_ps, _mm512_cvttps_epi32, ...) for a read of an
// uninitialised value and warns at every use; nothing here reads one. (Clang
// has no such warning, and would warn about the unknown name instead.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

O2_VBMI inline __m128i quantise16(const float* p, __m512 s255, __m512 zero) {
    __m512 y = _mm512_mul_ps(_mm512_loadu_ps(p), s255);
    y = _mm512_max_ps(y, zero);  // returns the second operand for NaN: 0
    y = _mm512_min_ps(y, s255);
    return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(y));
}

O2_VBMI inline __m512i quantise64(const float* p, __m512 s255, __m512 zero) {
    __m512i v = _mm512_castsi128_si512(quantise16(p, s255, zero));
    v = _mm512_inserti32x4(v, quantise16(p + 16, s255, zero), 1);
    v = _mm512_inserti32x4(v, quantise16(p + 32, s255, zero), 2);
    return _mm512_inserti32x4(v, quantise16(p + 48, s255, zero), 3);
}

O2_VBMI inline __m512i lookup64(__m512i idx, const __m512i* t) {
    const __m512i lo = _mm512_permutex2var_epi8(t[0], idx, t[1]);
    const __m512i hi = _mm512_permutex2var_epi8(t[2], idx, t[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi);
}

O2_VBMI void convert_f32_vbmi(const float* chw, std::size_t n_pixels, const std::uint8_t* table,
                              std::uint8_t* out) {
    const float* r = chw;
    const float* g = chw + n_pixels;
    const float* b = chw + 2 * n_pixels;
    const __m512 s255 = _mm512_set1_ps(255.0f);
    const __m512 zero = _mm512_setzero_ps();
    __m512i t[3][4];
    if (table) {
        for (int c = 0; c < 3; ++c)
            for (int q = 0; q < 4; ++q) t[c][q] = _mm512_loadu_si512(table + 256 * c + 64 * q);
    }
    __m512i rg_idx[3], b_idx[3];
    for (int k = 0; k < 3; ++k) {
        rg_idx[k] = _mm512_load_si512(kInterleave.rg[k]);
        b_idx[k] = _mm512_load_si512(kInterleave.b[k]);
    }
    const std::size_t whole = n_pixels - n_pixels % 64;
    for (std::size_t p = 0; p < whole; p += 64) {
        __m512i vr = quantise64(r + p, s255, zero);
        __m512i vg = quantise64(g + p, s255, zero);
        __m512i vb = quantise64(b + p, s255, zero);
        if (table) {
            vr = lookup64(vr, t[0]);
            vg = lookup64(vg, t[1]);
            vb = lookup64(vb, t[2]);
        }
        std::uint8_t* o = out + 3 * p;
        for (int k = 0; k < 3; ++k) {
            __m512i v = _mm512_permutex2var_epi8(vr, rg_idx[k], vg);
            v = _mm512_mask_permutexvar_epi8(v, kInterleave.from_b[k], b_idx[k], vb);
            _mm512_storeu_si512(o + 64 * k, v);
        }
    }
    if (whole < n_pixels) {
        // The last few pixels one by one, same rule.
        for (std::size_t p = whole; p < n_pixels; ++p) {
            const std::uint8_t v[3] = {px_byte(r[p]), px_byte(g[p]), px_byte(b[p])};
            for (int c = 0; c < 3; ++c) out[3 * p + c] = table ? table[256 * c + v[c]] : v[c];
        }
    }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Processors with AVX2 but no 64-byte byte permutes: 32 pixels per plane a
// step.  Scale, clip and truncate 8 floats per register, narrow to bytes with
// two packs and put the packs' lane order back, look the bytes up in the
// table with 16-entry byte shuffles and blends, and interleave with byte
// shuffles inside each 16-byte lane.  No gathers: they are slow on many of
// these processors.
#define O2_AVX2 __attribute__((target("avx2")))

struct Interleave16 {
    // For output bytes 16k .. 16k+15 of 16 pixels: source byte of R, G, B, or
    // 0x80 (zero) where the byte comes from another plane.
    alignas(32) std::uint8_t m[3][3][32];  // [k][channel][byte], both lanes alike
    Interleave16() {
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 32; ++j) {
                    const int p = 16 * k + j % 16;
                    m[k][c][j] = static_cast<std::uint8_t>(p % 3 == c ? p / 3 : 0x80);
                }
    }
};
const Interleave16 kInterleave16;

// One channel's 256-entry table as 16 rows of 16 entries, each row repeated
// in both 16-byte lanes.  A byte shuffle by the value's low nibble gives the
// entry in every row; the high nibble's four bits then pick the row with a
// tree of 15 byte blends (a blend looks at bit 7 of each mask byte, so the
// value is shifted to bring bits 4, 5, 6 there in turn).
struct ShuffleTable {
    alignas(32) std::uint8_t row[16][32];
    void fill(const std::uint8_t* t256) {
        for (int h = 0; h < 16; ++h)
            for (int j = 0; j < 32; ++j) row[h][j] = t256[16 * h + j % 16];
    }
};

O2_AVX2 inline __m256i row_entry(const ShuffleTable& t, int h, __m256i lo) {
    return _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.row[h])), lo);
}

// Rows h0 .. h0+3 picked by bits 4 and 5.
O2_AVX2 inline __m256i pick4(const ShuffleTable& t, int h0, __m256i lo, __m256i bit4, __m256i bit5) {
    const __m256i a = _mm256_blendv_epi8(row_entry(t, h0, lo), row_entry(t, h0 + 1, lo), bit4);
    const __m256i b = _mm256_blendv_epi8(row_entry(t, h0 + 2, lo), row_entry(t, h0 + 3, lo), bit4);
    return _mm256_blendv_epi8(a, b, bit5);
}

O2_AVX2 inline __m256i lookup32(__m256i v, const ShuffleTable& t) {
    const __m256i lo = _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
    // A 16-bit shift moves no bit of one byte into bit 7 of another.
    const __m256i bit4 = _mm256_slli_epi16(v, 3), bit5 = _mm256_slli_epi16(v, 2), bit6 = _mm256_slli_epi16(v, 1);
    const __m256i low8 = _mm256_blendv_epi8(pick4(t, 0, lo, bit4, bit5), pick4(t, 4, lo, bit4, bit5), bit6);
    const __m256i high8 = _mm256_blendv_epi8(pick4(t, 8, lo, bit4, bit5), pick4(t, 12, lo, bit4, bit5), bit6);
    return _mm256_blendv_epi8(low8, high8, v);
}

O2_AVX2 inline __m256i scaled8(const float* p, __m256 s255, __m256 zero) {
    __m256 y = _mm256_mul_ps(_mm256_loadu_ps(p), s255);
    y = _mm256_max_ps(y, zero);  // returns the second operand for NaN: 0
    y = _mm256_min_ps(y, s255);
    return _mm256_cvttps_epi32(y);
}

// 32 values -> 32 bytes in order.
O2_AVX2 inline __m256i bytes32(const float* p, __m256 s255, __m256 zero, __m256i unlane) {
    const __m256i a = scaled8(p, s255, zero), b = scaled8(p + 8, s255, zero);
    const __m256i c = scaled8(p + 16, s255, zero), d = scaled8(p + 24, s255, zero);
    // Values are 0..255, so the signed 32->16 pack and the unsigned 16->8
    // pack are exact; together they leave the four 4-value groups of each
    // source in lane order, which one cross-lane permute restores.
    const __m256i ab = _mm256_packs_epi32(a, b), cd = _mm256_packs_epi32(c, d);
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), unlane);
}

O2_AVX2 void convert_f32_avx2(const float* chw, std::size_t n_pixels, const std::uint8_t* table,
                              std::uint8_t* out) {
    const float* r = chw;
    const float* g = chw + n_pixels;
    const float* b = chw + 2 * n_pixels;
    const __m256 s255 = _mm256_set1_ps(255.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256i unlane = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    ShuffleTable st[3];
    if (table)
        for (int c = 0; c < 3; ++c) st[c].fill(table + 256 * c);
    __m256i m[3][3];
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) m[k][c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kInterleave16.m[k][c]));
    const std::size_t whole = n_pixels - n_pixels % 32;
    for (std::size_t p = 0; p < whole; p += 32) {
        __m256i vr = bytes32(r + p, s255, zero, unlane);
        __m256i vg = bytes32(g + p, s255, zero, unlane);
        __m256i vb = bytes32(b + p, s255, zero, unlane);
        if (table) {
            vr = lookup32(vr, st[0]);
            vg = lookup32(vg, st[1]);
            vb = lookup32(vb, st[2]);
        }
        // o[k] lane 0 holds output bytes 16k.. of pixels p..p+15, lane 1 the
        // same of pixels p+16..p+31.
        __m256i o[3];
        for (int k = 0; k < 3; ++k)
            o[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(vr, m[k][0]), _mm256_shuffle_epi8(vg, m[k][1])),
                                   _mm256_shuffle_epi8(vb, m[k][2]));
        auto* dst = reinterpret_cast<__m256i*>(out + 3 * p);
        _mm256_storeu_si256(dst, _mm256_permute2x128_si256(o[0], o[1], 0x20));
        _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(o[2], o[0], 0x30));
        _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(o[1], o[2], 0x31));
    }
    for (std::size_t p = whole; p < n_pixels; ++p) {
        const std::uint8_t v[3] = {px_byte(r[p]), px_byte(g[p]), px_byte(b[p])};
        for (int c = 0; c < 3; ++c) out[3 * p + c] = table ? table[256 * c + v[c]] : v[c];
    }
}

bool cpu_has(RgbPath path) {
    switch (path) {
        case RgbPath::portable: return true;
        case RgbPath::avx2: {
            static const bool yes = __builtin_cpu_supports("avx2");
            return yes;
        }
        case RgbPath::avx512: {
            static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                    __builtin_cpu_supports("avx512vbmi");
            return yes;
        }
    }
    return false;
}

// -1 while no path is forced; otherwise the forced path's number.
std::atomic<int> g_forced{-1};

void convert_f32_on(RgbPath path, const float* chw, std::size_t n_pixels, const std::uint8_t* table,
                    std::uint8_t* out) {
    switch (path) {
        case RgbPath::avx512: convert_f32_vbmi(chw, n_pixels, table, out); return;
        case RgbPath::avx2: convert_f32_avx2(chw, n_pixels, table, out); return;
        case RgbPath::portable: break;
    }
    convert_f32_generic(chw, n_pixels, table, out);
}

void convert_f32(const float* chw, std::size_t n_pixels, const std::uint8_t* table, std::uint8_t* out) {
    convert_f32_on(rgb_path(), chw, n_pixels, table, out);
}

const std::uint8_t* table_of(const ColorCorrect* cc) { return cc ? cc->table.data() : nullptr; }

std::mutex g_pool_lock;
ThreadPool* g_pool = nullptr;  // lives until the process ends; never joined

}  // namespace

void px_to_rgb888(const float* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out) {
    convert_f32(chw, n_pixels, table_of(cc), out);
}

void px_to_rgb888_portable(const float* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out) {
    convert_f32_generic(chw, n_pixels, table_of(cc), out);
}

void px_to_rgb888_path(RgbPath path, const float* chw, std::size_t n_pixels, const ColorCorrect* cc,
                       std::uint8_t* out) {
    if (!cpu_has(path)) throw std::invalid_argument(std::string("this processor cannot run the ") + rgb_path_name(path) +
                                                    " RGB888 path");
    convert_f32_on(path, chw, n_pixels, table_of(cc), out);
}

const char* rgb_path_name(RgbPath path) {
    switch (path) {
        case RgbPath::portable: return "portable";
        case RgbPath::avx2: return "avx2";
        case RgbPath::avx512: return "avx512";
    }
    return "?";
}

std::optional<RgbPath> rgb_path_from_name(std::string_view name) {
    for (RgbPath p : {RgbPath::portable, RgbPath::avx2, RgbPath::avx512})
        if (name == rgb_path_name(p)) return p;
    return std::nullopt;
}

bool rgb_path_supported(RgbPath path) { return cpu_has(path); }

std::vector<RgbPath> rgb_paths_supported() {
    std::vector<RgbPath> v;
    for (RgbPath p : {RgbPath::portable, RgbPath::avx2, RgbPath::avx512})
        if (cpu_has(p)) v.push_back(p);
    return v;
}

RgbPath rgb_path_best() {
    static const RgbPath best = cpu_has(RgbPath::avx512) ? RgbPath::avx512
                                : cpu_has(RgbPath::avx2) ? RgbPath::avx2
                                                         : RgbPath::portable;
    return best;
}

RgbPath rgb_path() {
    const int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 ? rgb_path_best() : static_cast<RgbPath>(f);
}

void rgb_force_path(std::optional<RgbPath> path) {
    if (path && !cpu_has(*path))
        throw std::invalid_argument(std::string("this processor cannot run the ") + rgb_path_name(*path) +
                                    " RGB888 path");
    g_forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

void px_to_rgb888(const double* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out) {
    convert_f64(chw, n_pixels, table_of(cc), out);
}

void convert_range(const FrameRef* frames, std::uint8_t* out, std::size_t lo, std::size_t hi,
                   const ColorCorrect* cc) {
    const std::uint8_t* table = table_of(cc);
    for (std::size_t k = lo; k < hi; ++k) {
        std::uint8_t* dst = out + k * FRAME_BYTES;
        if (frames[k].is_double) convert_f64(static_cast<const double*>(frames[k].data), FRAME_PIXELS, table, dst);
        else convert_f32(static_cast<const float*>(frames[k].data), FRAME_PIXELS, table, dst);
    }
}

// A child made by fork() has none of the parent's workers: it forgets the
// pool (leaking the parent's record of it) and makes its own on first use,
// instead of waiting forever on threads that do not exist.
void forget_pool_in_child() {
    new (&g_pool_lock) std::mutex();
    g_pool = nullptr;
}

ThreadPool& rgb_pool(int n) {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    if (g_pool == nullptr) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
        (void)registered;
        g_pool = new ThreadPool(static_cast<std::size_t>(std::max(1, n)), RGB_THREAD_PREFIX);
    }
    return *g_pool;
}

std::optional<std::size_t> rgb_pool_size() {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    if (g_pool == nullptr) return std::nullopt;
    return g_pool->size();
}

namespace {

// The frames of one range, claimed one at a time: by the range's own task
// from the front and, once its own range is done, by the calling thread from
// the back.  A worker that starts late or shares its processor with another
// program then holds the chunk up by no more than the frame it is on.
class RangeClaims {
public:
    void reset(std::size_t lo, std::size_t hi) { ends_.store(pack(lo, hi)); }
    bool front(std::size_t& k) { return claim(k, true); }
    bool back(std::size_t& k) { return claim(k, false); }

private:
    static std::uint64_t pack(std::uint64_t lo, std::uint64_t hi) { return lo | (hi << 32); }
    bool claim(std::size_t& k, bool from_front) {
        std::uint64_t v = ends_.load();
        for (;;) {
            const std::uint64_t lo = v & 0xFFFFFFFFu, hi = v >> 32;
            if (lo >= hi) return false;
            if (ends_.compare_exchange_weak(v, from_front ? pack(lo + 1, hi) : pack(lo, hi - 1))) {
                k = static_cast<std::size_t>(from_front ? lo : hi - 1);
                return true;
            }
        }
    }
    std::atomic<std::uint64_t> ends_{0};  // first unclaimed frame, and one past the last
};

}  // namespace

void convert_chunk(const FrameRef* frames, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers) {
    const std::size_t nt = std::min<std::size_t>(n_frames, static_cast<std::size_t>(std::max(1, workers)));
    if (nt <= 1 || n_frames > 0xFFFFFFFFu) {
        convert_range(frames, out, 0, n_frames, cc);
        return;
    }
    ThreadPool& pool = rgb_pool(static_cast<int>(nt));
    const std::size_t step = (n_frames + nt - 1) / nt;
    const std::size_t ranges = (n_frames + step - 1) / step;
    std::vector<RangeClaims> claims(ranges);
    for (std::size_t r = 0; r < ranges; ++r) claims[r].reset(r * step, std::min((r + 1) * step, n_frames));
    auto own = [&](std::size_t r) {
        for (std::size_t k; claims[r].front(k);) convert_range(frames, out, k, k + 1, cc);
    };
    // The pool runs the first range on the calling thread, which then takes
    // what is left of the others.
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] {
        own(0);
        for (std::size_t r = 1; r < ranges; ++r)
            for (std::size_t k; claims[r].back(k);) convert_range(frames, out, k, k + 1, cc);
    });
    for (std::size_t r = 1; r < ranges; ++r) tasks.emplace_back([&own, r] { own(r); });
    pool.run_all(tasks);
}

void convert_chunk(const float* const* frames, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers) {
    std::vector<FrameRef> refs(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) refs[k] = FrameRef{frames[k], false};
    convert_chunk(refs.data(), n_frames, cc, out, workers);
}

void convert_chunk(const float* images, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers) {
    std::vector<FrameRef> refs(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) refs[k] = FrameRef{images + k * FRAME_VALUES, false};
    convert_chunk(refs.data(), n_frames, cc, out, workers);
}

int rgb_threads_default(int usable_cpus) { return std::clamp(usable_cpus / 3, 1, 8); }

int rgb_threads(int usable_cpus) {
    const std::string v(pyrules::strip(env_get(RGB_THREADS_ENV).value_or("")));
    if (!v.empty()) {
        if (auto n = pyrules::parse_int(v)) return static_cast<int>(std::clamp<std::int64_t>(n->value, 1, INT_MAX));
        elog(std::string(RGB_THREADS_ENV) + "=" + pyrules::quote_literal(v) +
             " is not an integer — using the default");
    }
    return rgb_threads_default(usable_cpus);
}

int rgb_threads() { return rgb_threads(static_cast<int>(std::min<std::int64_t>(effective_cpu_count(), INT_MAX))); }

}  // namespace orvane::model_host
