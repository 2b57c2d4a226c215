/*
 * Tests the float-to-RGB888 conversion. px_byte maps one value to a byte, and px_to_rgb888 turns
 * three planar channel planes into interleaved bytes, optionally passed through a ColorCorrect
 * table. convert_chunk does this for several frames, either on the caller or on a worker pool that
 * is created on first need and kept for the whole process. Several processor-specific paths exist,
 * each supported one must match px_to_rgb888_portable byte for byte, and rgb_force_path can pin
 * one path until it is cleared. Because the pool and the forced path are process-wide, the pool
 * test expects that no earlier test made a pool, and the forcing test restores the best path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model_host/chain/rgb.h"

using namespace orvane::model_host;

namespace {

// Names of this process's threads that start with the RGB pool's prefix.
int rgb_thread_count() {
    // Reads each thread's name from its comm file, and returns -1 when /proc/self/task cannot be
    // opened.
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        if (name.rfind("o2-rgb", 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

// A frame whose pixel p has value base + p * step in every plane, shifted per plane.
std::vector<float> frame(float base, float step) {
    std::vector<float> v(FRAME_VALUES);
    for (size_t c = 0; c < 3; ++c)
        for (size_t p = 0; p < FRAME_PIXELS; ++p) v[c * FRAME_PIXELS + p] = base + step * ((p + 97 * c) % 1301);
    return v;
}

}  // namespace

TEST(Rgb, PixelRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float in; std::uint8_t out; };
    // The cases fit a rule of clamping to [0, 1], mapping NaN to 0 and truncating value * 255: 0.5
    // gives 127.5, so 127, and 0.999 gives 254.745, so 254.
    for (auto c : {Case{0.0f, 0}, Case{-0.5f, 0}, Case{1.0f, 255}, Case{7.0f, 255}, Case{0.5f, 127},
                   Case{0.999f, 254}, Case{nan, 0}, Case{-nan, 0}, Case{inf, 255}, Case{-inf, 0},
                   Case{1e30f, 255}, Case{-1e30f, 0}, Case{1.0f / 255.0f, 1}}) {
        EXPECT_EQ(px_byte(c.in), c.out) << c.in;
        // The double overload must agree for each value, since every one of them is exactly a
        // float.
        EXPECT_EQ(px_byte(static_cast<double>(c.in)), c.out) << c.in;
    }
    // The rule works in the input's precision: a double just below 1/255
    // stays below 1, while its float rounding is 1/255 and gives 1.
    const double below = (1.0 - 1e-12) / 255.0;
    EXPECT_EQ(px_byte(below), 0);
    EXPECT_EQ(px_byte(static_cast<float>(below)), 1);
}

TEST(Rgb, PlanesInterleaveInOrderAndTablesApply) {
    // Plane 0 at 1, planes 1 and 2 at 0 -> 255, 0, 0 at every pixel.
    std::vector<float> f(FRAME_VALUES, 0.0f);
    std::fill(f.begin(), f.begin() + FRAME_PIXELS, 1.0f);
    std::vector<std::uint8_t> out(FRAME_BYTES);
    px_to_rgb888(f.data(), FRAME_PIXELS, nullptr, out.data());
    // Plane 0 lands in byte 0 of each pixel, and the step of 4,099 samples pixels across the whole
    // frame.
    for (size_t p = 0; p < FRAME_PIXELS; p += 4099) {
        ASSERT_EQ(out[3 * p], 255);
        ASSERT_EQ(out[3 * p + 1], 0);
        ASSERT_EQ(out[3 * p + 2], 0);
    }
    // An inverting table turns a frame of zeros into 255 everywhere.
    std::uint8_t lut[768];
    // Table entry c * 256 + v is channel c's output for byte v.
    for (int c = 0; c < 3; ++c) for (int v = 0; v < 256; ++v) lut[c * 256 + v] = static_cast<std::uint8_t>(255 - v);
    const ColorCorrect inv = ColorCorrect::make_lut(lut);
    std::vector<float> zeros(FRAME_VALUES, 0.0f);
    px_to_rgb888(zeros.data(), FRAME_PIXELS, &inv, out.data());
    for (std::uint8_t b : out) ASSERT_EQ(b, 255);
}

TEST(Rgb, ConversionEqualsRuleThenCorrectionPerPixel) {
    const float g[3] = {1.1f, 0.9f, 1.0f}, b[3] = {-3.0f, 7.5f, 0.0f};
    const ColorCorrect gb = ColorCorrect::make_gain_bias(g, b);
    auto f = frame(-0.1f, 0.001f);
    f[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint8_t> out(FRAME_BYTES), plain(FRAME_BYTES), expect(FRAME_BYTES);
    px_to_rgb888(f.data(), FRAME_PIXELS, &gb, out.data());
    px_to_rgb888(f.data(), FRAME_PIXELS, nullptr, plain.data());
    for (size_t p = 0; p < FRAME_PIXELS; ++p)
        for (size_t c = 0; c < 3; ++c) ASSERT_EQ(plain[3 * p + c], px_byte(f[c * FRAME_PIXELS + p]));
    // The expected bytes run the plain conversion through apply, so converting with a correction
    // must equal converting and then correcting.
    gb.apply(plain.data(), expect.data(), FRAME_PIXELS);
    EXPECT_EQ(out, expect);
    // f[5] is plane 0, pixel 5, so its byte sits at 3 * 5 + 0 = 15.
    EXPECT_EQ(plain[15], 0);  // the NaN pixel
}

TEST(Rgb, ChunkOnCallerAndPoolGiveTheSameBytesAndThePoolKeepsItsFirstSize) {
    // The pool is created once per process, so this test must run before any test here that makes
    // it.
    ASSERT_FALSE(rgb_pool_size().has_value());
    const size_t n = 7;
    std::vector<std::vector<float>> frames;
    std::vector<const float*> ptrs;
    for (size_t k = 0; k < n; ++k) frames.push_back(frame(0.01f * k - 0.05f, 0.0009f));
    for (auto& f : frames) ptrs.push_back(f.data());
    std::vector<std::uint8_t> one(n * FRAME_BYTES), many(n * FRAME_BYTES, 0xAB);

    // With one thread all work stays on the caller, which gives the reference bytes.
    convert_chunk(ptrs.data(), n, nullptr, one.data(), 1);
    convert_chunk(ptrs.data(), 1, nullptr, many.data(), 8);  // a single frame stays on the caller
    EXPECT_FALSE(rgb_pool_size().has_value());
    EXPECT_EQ(rgb_thread_count(), 0);

    // Three threads for seven frames create the pool with three named workers, and the bytes match
    // the caller's.
    convert_chunk(ptrs.data(), n, nullptr, many.data(), 3);
    EXPECT_EQ(many, one);
    ASSERT_EQ(rgb_pool_size(), std::optional<size_t>(3));
    EXPECT_EQ(rgb_thread_count(), 3);

    std::fill(many.begin(), many.end(), 0);
    convert_chunk(ptrs.data(), n, nullptr, many.data(), 8);  // 7 ranges on the same 3 workers
    EXPECT_EQ(many, one);
    EXPECT_EQ(rgb_pool_size(), std::optional<size_t>(3));
    EXPECT_EQ(rgb_thread_count(), 3);
    // Whatever size is asked for, rgb_pool returns the one pool.
    EXPECT_EQ(&rgb_pool(5), &rgb_pool(1));
}

TEST(Rgb, WorkerCountFromTheEnvironment) {
    struct Case { const char* value; int cpus; int workers; };
    // Unset or blank, the cases fit cpus / 3 kept within 1 to 8: 24 gives 8, 8 gives 2, 1 gives 0
    // and so 1, and 64 gives 21 and so 8. A number with spaces or a plus sign is used whatever the
    // cpus, 0 and below give 1, text that is not a whole number falls back to the cpu rule, and an
    // overflowing number saturates at INT_MAX. The last two cases, with other bytes around the 3,
    // still give 3.
    for (auto c : {Case{nullptr, 24, 8}, Case{nullptr, 8, 2}, Case{nullptr, 5, 1}, Case{nullptr, 1, 1},
                   Case{nullptr, 64, 8}, Case{"", 9, 3}, Case{"  ", 9, 3}, Case{"4", 1, 4}, Case{" 4 ", 1, 4},
                   Case{"+4", 1, 4}, Case{"0", 24, 1}, Case{"-3", 24, 1}, Case{"four", 24, 8}, Case{"4.0", 8, 2},
                   Case{"99999999999999999999", 1, std::numeric_limits<int>::max()},
                   Case{"\x1c" "3\x1f", 24, 3}, Case{"\xe3\x80\x80" "3", 24, 3}}) {
        if (c.value) setenv(RGB_THREADS_ENV, c.value, 1);
        else unsetenv(RGB_THREADS_ENV);
        EXPECT_EQ(rgb_threads(c.cpus), c.workers) << (c.value ? c.value : "(unset)") << " " << c.cpus;
    }
    // Leaves the variable unset for later tests.
    unsetenv(RGB_THREADS_ENV);
}

TEST(Rgb, FastAndPortablePathsAgree) {
    // Random values across and beyond the range, the special values, and a
    // pixel count that leaves a tail after whole 64-pixel steps.
    const size_t n = 64 * 37 + 21;
    std::vector<float> f(3 * n);
    std::uint32_t s = 12345;
    for (auto& v : f) {
        s = s * 1664525u + 1013904223u;
        // A linear congruential generator; its top 24 bits over 2^24 lie in [0, 1), scaled here to
        // [-0.2, 1.2).
        v = static_cast<float>(s >> 8) / 16777216.0f * 1.4f - 0.2f;
    }
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -0.0f, 0.5f, 0.999f, 1.0f, 1e-40f};
    for (size_t k = 0; k < 8; ++k) {
        // The specials go into plane 0 every 131 pixels, into plane 1 every 17 pixels and into the
        // last 8 values of plane 2.
        f[k * 131] = specials[k];
        f[n + k * 17] = specials[k];
        f[3 * n - 1 - k] = specials[k];
    }
    std::uint8_t lut[768];
    // Each channel gets a different table, so a swapped channel shows up.
    for (int c = 0; c < 3; ++c) for (int v = 0; v < 256; ++v) lut[c * 256 + v] = static_cast<std::uint8_t>((v * (c + 3) + 11) % 256);
    const ColorCorrect table = ColorCorrect::make_lut(lut);
    for (const ColorCorrect* cc : {static_cast<const ColorCorrect*>(nullptr), &table}) {
        std::vector<std::uint8_t> fast(3 * n), portable(3 * n);
        px_to_rgb888(f.data(), n, cc, fast.data());
        px_to_rgb888_portable(f.data(), n, cc, portable.data());
        ASSERT_EQ(fast, portable);
        for (size_t p = 0; p < n; ++p)
            for (size_t c = 0; c < 3; ++c) {
                const std::uint8_t b = px_byte(f[c * n + p]);
                // Both paths must also equal px_byte per value, looked up in the channel's table
                // when one is given.
                ASSERT_EQ(fast[3 * p + c], cc ? lut[c * 256 + b] : b) << p << " " << c;
            }
    }
}

TEST(Rgb, ForkedChildMakesItsOwnPool) {
    std::vector<std::vector<float>> frames(4, std::vector<float>(FRAME_VALUES, 0.5f));
    std::vector<const float*> ptrs;
    for (auto& f : frames) ptrs.push_back(f.data());
    std::vector<std::uint8_t> out(4 * FRAME_BYTES);
    // Two threads on four frames create the parent's pool before the fork.
    convert_chunk(ptrs.data(), 4, nullptr, out.data(), 2);  // the parent's pool exists now
    // Only the forking thread exists in the child, so the parent's workers are not there to take
    // work.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::uint8_t> child_out(4 * FRAME_BYTES, 0);
        convert_chunk(ptrs.data(), 4, nullptr, child_out.data(), 2);  // would hang on the parent's workers
        // _exit skips the test framework's exit handling in the child; the exit status reports
        // whether the bytes matched and whether two workers of the child's own were named.
        _exit(child_out == out && rgb_thread_count() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Values that each path could get wrong: NaNs of either sign and with
// payloads, infinities, signed zeros, subnormals, the extremes of float, and
// every byte boundary k/255 with its neighbours one step either side.
std::vector<float> tricky_values() {
    std::vector<float> v;
    // Reinterprets a 32-bit pattern as a float through memcpy.
    auto bits = [](std::uint32_t u) {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    };
    for (std::uint32_t u : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu, 0xFFFFFFFFu,
                            0x7F800000u, 0xFF800000u, 0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u,
                            0x007FFFFFu, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0xFF7FFFFFu})
        v.push_back(bits(u));
    for (float f : {1e30f, -1e30f, 255.0f, 256.0f, -255.0f, 8388608.0f, 2147483648.0f, -2147483648.0f,
                    1.0f / 255.0f, 0.5f, 0.999f, 0.99999994f, 1.0000001f, 1.5f, -0.5f, -1e-30f})
        v.push_back(f);
    // k runs to 256, one step past 1.0, which gives 257 * 3 = 771 values; with the 17 bit patterns
    // and 16 floats above, that makes 804 in all.
    for (int k = 0; k <= 256; ++k) {
        const float x = static_cast<float>(k) / 255.0f;
        v.push_back(x);
        v.push_back(std::nextafter(x, 2.0f));
        v.push_back(std::nextafter(x, -2.0f));
    }
    return v;
}

// Tables that reach every entry of every 16-entry group in each channel.
std::vector<ColorCorrect> tricky_tables() {
    std::vector<ColorCorrect> t;
    std::uint8_t lut[768];
    std::uint32_t s = 99;
    for (auto& b : lut) {
        s = s * 1664525u + 1013904223u;
        // The top byte of each generator step fills the random table.
        b = static_cast<std::uint8_t>(s >> 24);
    }
    t.push_back(ColorCorrect::make_lut(lut));
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) lut[c * 256 + v] = static_cast<std::uint8_t>(c == 0 ? 255 - v : c == 1 ? v ^ 0x80 : v);
    t.push_back(ColorCorrect::make_lut(lut));
    const float g[3] = {1.1f, 0.37f, 2.5f}, b[3] = {-3.0f, 7.5f, -200.0f};
    t.push_back(ColorCorrect::make_gain_bias(g, b));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float g2[3] = {nan, 1.0f, -1.0f}, b2[3] = {0.0f, nan, 255.0f};
    // Gains and biases can be NaN too; the check below reads every table, gain-and-bias ones
    // included, through cc->table.
    t.push_back(ColorCorrect::make_gain_bias(g2, b2));
    return t;
}

}  // namespace

TEST(Rgb, EveryPathThisProcessorRunsGivesThePortableBytes) {
    const std::vector<RgbPath> paths = rgb_paths_supported();
    ASSERT_FALSE(paths.empty());
    // Portable comes first in the list.
    EXPECT_EQ(paths.front(), RgbPath::portable);
    std::printf("RGB888 paths on this processor:");
    for (RgbPath p : paths) std::printf(" %s", rgb_path_name(p));
    std::printf(" (best: %s)\n", rgb_path_name(rgb_path_best()));

    const std::vector<float> tricky = tricky_values();
    const std::vector<ColorCorrect> tables = tricky_tables();
    std::uint32_t s = 7;
    // The same generator as above, seeded with 7, with values in [0, 1).
    auto rnd = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 16777216.0f;
    };
    // Pixel counts below, at and around the paths' step sizes, and a whole frame.
    for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                          std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{97}, std::size_t{1000},
                          tricky.size(), FRAME_PIXELS}) {
        std::vector<float> f(3 * n);
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = rnd() * 1.4f - 0.2f;
        // The tricky values in each plane at shifted places, so that every one
        // meets every lane position and channel.
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < tricky.size() && i < n; ++i) f[c * n + (i * 7 + c * 11) % n] = tricky[(i + c) % tricky.size()];
        std::vector<const ColorCorrect*> ccs = {nullptr};
        for (const auto& t : tables) ccs.push_back(&t);
        for (const ColorCorrect* cc : ccs) {
            std::vector<std::uint8_t> want(3 * n), got(3 * n);
            px_to_rgb888_portable(f.data(), n, cc, want.data());
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t c = 0; c < 3; ++c) {
                    const std::uint8_t b = px_byte(f[c * n + p]);
                    // The portable path itself is checked first, against px_byte and the table.
                    ASSERT_EQ(want[3 * p + c], cc ? cc->table[c * 256 + b] : b) << n << " " << p << " " << c;
                }
            for (RgbPath path : paths) {
                // The buffer is filled with 0xA5, so a byte the path fails to write keeps a value
                // unlikely to be right.
                std::fill(got.begin(), got.end(), 0xA5);
                px_to_rgb888_path(path, f.data(), n, cc, got.data());
                ASSERT_EQ(got, want) << rgb_path_name(path) << " n=" << n << " table=" << (cc ? cc->kind : "none");
            }
        }
    }
}

TEST(Rgb, ForcingAPathSteersEveryFloatConversionAndCanBeUndone) {
    for (RgbPath p : {RgbPath::portable, RgbPath::avx2, RgbPath::avx512}) {
        // Each path's name maps back to the same path.
        EXPECT_EQ(rgb_path_from_name(rgb_path_name(p)), std::optional<RgbPath>(p));
        if (!rgb_path_supported(p)) {
            EXPECT_THROW(rgb_force_path(p), std::invalid_argument);
            std::vector<float> f(3, 0.5f);
            std::uint8_t out[3];
            // On a processor that cannot run a path, both forcing it and an explicit conversion
            // with it are refused.
            EXPECT_THROW(px_to_rgb888_path(p, f.data(), 1, nullptr, out), std::invalid_argument);
        }
    }
    EXPECT_FALSE(rgb_path_from_name("sse2").has_value());
    // Nothing is forced yet, so the chosen path is the best one.
    EXPECT_EQ(rgb_path(), rgb_path_best());

    std::vector<std::vector<float>> frames;
    std::vector<const float*> ptrs;
    for (std::size_t k = 0; k < 3; ++k) frames.push_back(frame(0.02f * k - 0.05f, 0.0011f));
    for (auto& f : frames) ptrs.push_back(f.data());
    const ColorCorrect cc = tricky_tables().front();
    std::vector<std::uint8_t> want(3 * FRAME_BYTES), got(3 * FRAME_BYTES);
    // Reference bytes come from the portable path, one frame after another.
    for (std::size_t k = 0; k < 3; ++k) px_to_rgb888_portable(ptrs[k], FRAME_PIXELS, &cc, want.data() + k * FRAME_BYTES);
    for (RgbPath p : rgb_paths_supported()) {
        rgb_force_path(p);
        EXPECT_EQ(rgb_path(), p);
        std::fill(got.begin(), got.end(), 0);
        // Both convert_chunk with two threads and a single-frame conversion follow the forced
        // path.
        convert_chunk(ptrs.data(), 3, &cc, got.data(), 2);
        EXPECT_EQ(got, want) << rgb_path_name(p);
        std::fill(got.begin(), got.end(), 0);
        px_to_rgb888(ptrs[1], FRAME_PIXELS, &cc, got.data());
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + FRAME_BYTES, want.begin() + FRAME_BYTES)) << rgb_path_name(p);
    }
    // Clearing the force returns selection to the best path.
    rgb_force_path(std::nullopt);
    EXPECT_EQ(rgb_path(), rgb_path_best());
}
