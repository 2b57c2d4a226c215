/*
 * Converts planar float or double frames into interleaved 8-bit RGB, optionally passing each
 * channel through a 256-entry correction table. convert_chunk wraps its input as FrameRef entries,
 * splits the frame indices into contiguous ranges and runs convert_range for each one on a shared
 * pool, or on the calling thread when one worker suffices. The pool is created on first need and
 * keeps that first size. rgb_threads picks the worker count from the environment or from the
 * usable CPUs.
 */
#include "model_host/rgb.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/env.h"
#include "model_host/cpu.h"
#include "model_host/log.h"
#include "model_host/text_repr.h"

namespace orvane::model_host {
namespace {

// Pixels per inner block: the three byte planes of a block stay in L1.
constexpr std::size_t BLOCK = 1024;

template <typename T>
__attribute__((always_inline)) inline void quantise(const T* src, std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = px_byte(src[i]);
}

// chw holds all n_pixels red values, then all green, then all blue. Each block of up to 1024
// pixels is quantised into three stack buffers and then interleaved, so 2500 pixels run as blocks
// of 1024, 1024 and 452, and the last block writes from out + 6144.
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
        // The table holds 768 bytes: the red, green and blue lookups, each indexed by the
        // quantised byte.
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

// target_clones builds AVX-512, AVX2 and baseline versions, and the one for the running CPU is
// used; the always-inline helpers are compiled into each of them.
__attribute__((target_clones("avx512f", "avx2", "default")))
void convert_f32(const float* chw, std::size_t n_pixels, const std::uint8_t* table, std::uint8_t* out) {
    convert_planar(chw, n_pixels, table, out);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void convert_f64(const double* chw, std::size_t n_pixels, const std::uint8_t* table, std::uint8_t* out) {
    convert_planar(chw, n_pixels, table, out);
}

// A null correction gives a null table, and the converter then writes the quantised bytes
// unchanged.
const std::uint8_t* table_of(const ColorCorrect* cc) { return cc ? cc->table.data() : nullptr; }

std::mutex g_pool_lock;
ThreadPool* g_pool = nullptr;  // lives until the process ends; never joined

// Reads a decimal integer with an optional sign (digits may be grouped with
// single underscores); values beyond int clamp.
std::optional<long long> parse_int(const std::string& s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    long long v = 0;
    bool prev_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // An underscore needs a digit right before it and more text after it, so "1_000" gives
            // 1000 while "_1", "1_" and "1__0" give nullopt.
            if (!prev_digit || i + 1 >= s.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        prev_digit = true;
        // Capping at INT_MAX + 1 keeps long digit strings from overflowing: "99999999999" gives
        // 2147483648, and negated it gives INT_MIN.
        v = std::min<long long>(v * 10 + (c - '0'), INT_MAX + 1LL);
    }
    if (!prev_digit) return std::nullopt;
    return neg ? -v : v;
}

std::string strip(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

}  // namespace

void px_to_rgb888(const float* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out) {
    convert_f32(chw, n_pixels, table_of(cc), out);
}

void px_to_rgb888(const double* chw, std::size_t n_pixels, const ColorCorrect* cc, std::uint8_t* out) {
    convert_f64(chw, n_pixels, table_of(cc), out);
}

void convert_range(const FrameRef* frames, std::uint8_t* out, std::size_t lo, std::size_t hi,
                   const ColorCorrect* cc) {
    const std::uint8_t* table = table_of(cc);
    for (std::size_t k = lo; k < hi; ++k) {
        // Frame k always lands at out + k * FRAME_BYTES, whatever lo is, so tasks given disjoint
        // ranges write disjoint parts of out.
        std::uint8_t* dst = out + k * FRAME_BYTES;
        if (frames[k].is_double) convert_f64(static_cast<const double*>(frames[k].data), FRAME_PIXELS, table, dst);
        else convert_f32(static_cast<const float*>(frames[k].data), FRAME_PIXELS, table, dst);
    }
}

ThreadPool& rgb_pool(int n) {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    // Only the first caller's n sizes the pool (at least 1); later calls get the same pool
    // whatever n they pass.
    if (g_pool == nullptr) g_pool = new ThreadPool(static_cast<std::size_t>(std::max(1, n)), RGB_THREAD_PREFIX);
    return *g_pool;
}

std::optional<std::size_t> rgb_pool_size() {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    if (g_pool == nullptr) return std::nullopt;
    return g_pool->size();
}

void convert_chunk(const FrameRef* frames, std::size_t n_frames, const ColorCorrect* cc, std::uint8_t* out,
                   int workers) {
    // With 10 frames and 4 workers, nt is 4 and step is 3, giving ranges [0,3), [3,6), [6,9) and
    // [9,10). Zero frames or one worker converts on this thread and creates no pool.
    const std::size_t nt = std::min<std::size_t>(n_frames, static_cast<std::size_t>(std::max(1, workers)));
    if (nt <= 1) {
        convert_range(frames, out, 0, n_frames, cc);
        return;
    }
    ThreadPool& pool = rgb_pool(static_cast<int>(nt));
    const std::size_t step = (n_frames + nt - 1) / nt;
    std::vector<std::function<void()>> tasks;
    for (std::size_t lo = 0; lo < n_frames; lo += step) {
        const std::size_t hi = std::min(lo + step, n_frames);
        // The tasks copy the frames and out pointers, so those arrays must stay alive until the
        // tasks have run.
        tasks.emplace_back([=] { convert_range(frames, out, lo, hi, cc); });
    }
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

// 12 usable CPUs give 4, 2 give 1 (0 clamped up), and 40 give 8.
int rgb_threads_default(int usable_cpus) { return std::clamp(usable_cpus / 3, 1, 8); }

int rgb_threads(int usable_cpus) {
    const std::string v = strip(env_get(RGB_THREADS_ENV).value_or(""));
    if (!v.empty()) {
        // A set integer wins even when it is 0 or negative, which clamps to 1. An unset or blank
        // value falls back to the default silently, and a non-integer falls back after a log line.
        if (auto n = parse_int(v)) return static_cast<int>(std::clamp<long long>(*n, 1, INT_MAX));
        elog(std::string(RGB_THREADS_ENV) + "=" + quoted(v) + " is not an integer — using the default");
    }
    return rgb_threads_default(usable_cpus);
}

// The 64-bit CPU count is capped at INT_MAX before it is narrowed to int.
int rgb_threads() { return rgb_threads(static_cast<int>(std::min<std::int64_t>(effective_cpu_count(), INT_MAX))); }

}  // namespace orvane::model_host
