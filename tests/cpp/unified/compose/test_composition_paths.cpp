// Every composition path against the reference path, bit for bit, on values
// chosen to break them: exact halves and their neighbours, NaN, infinities,
// positions far outside the image, sizes that leave loop remainders; and the
// loading of the OpenCV library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "unified/compose/composition_path.h"
#include "unified/compose/crops.h"
#include "unified/compose/cv_ops.h"
#include "unified/errors.h"
#include "unified/compose/rgb8.h"
#include "unified/compose/warp.h"

using namespace orvane::unified;

namespace orvane::unified {

// The path's name in gtest's messages.
void PrintTo(CompositionPath path, std::ostream* os) { *os << composition_path_name(path); }

}  // namespace orvane::unified

namespace {

std::vector<CompositionPath> fast_paths() {
    std::vector<CompositionPath> out;
    for (CompositionPath p : composition_paths_supported())
        if (p != CompositionPath::reference) out.push_back(p);
    return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Bit for bit, except that any NaN matches any NaN: the sign and payload of a
// NaN computed from NaN operands follow the order in which the compiler puts
// the operands, which differs between optimisation levels and sanitizers.
::testing::AssertionResult same_values(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values, expected " << want.size();
    std::size_t differ = 0;
    auto failure = ::testing::AssertionFailure();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        if (bits_of(got[i]) == bits_of(want[i])) continue;
        if (differ++ < 5)
            failure << "[" << i << "] 0x" << std::hex << bits_of(got[i]) << " (" << got[i] << "), expected 0x"
                    << bits_of(want[i]) << std::dec << " (" << want[i] << "); ";
    }
    if (differ == 0) return ::testing::AssertionSuccess();
    return failure << differ << " values differ";
}

float bits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Values that stress one float kernel: NaN of both signs and payloads,
// infinities, zeros, denormals, the largest floats, and whatever `extra` adds.
std::vector<float> special_values() {
    return {bits(0x7FC00000), bits(0xFFC00000), bits(0x7F800001), bits(0xFFFFFFFF), bits(0x7F800000),
            bits(0xFF800000), 0.0f, -0.0f, bits(1), bits(0x80000001), bits(0x007FFFFF),
            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e30f, -1e30f, 70000.0f,
            -70000.0f};
}

// Smooth values around `centre` with special values and random bit patterns
// scattered through them.
std::vector<float> tricky(std::size_t n, float centre, float spread, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-spread, spread);
    std::vector<float> v(n);
    for (auto& x : v) x = centre + u(rng);
    const auto sp = special_values();
    for (std::size_t i = 0; i < n; i += 97) v[i] = sp[(i / 97) % sp.size()];
    for (std::size_t i = 13; i < n; i += 1009) v[i] = bits(static_cast<std::uint32_t>(rng()));
    return v;
}

class EachFastPath : public ::testing::TestWithParam<CompositionPath> {};

std::string path_name(const ::testing::TestParamInfo<CompositionPath>& info) {
    return composition_path_name(info.param);
}

}  // namespace

TEST_P(EachFastPath, FrameBytesMatchTheReference) {
    // Every exact half k + 0.5 of the scaled value with its two neighbours,
    // the clip limits with theirs, special values and random bit patterns;
    // a plane length that is no multiple of any vector width.
    std::vector<float> vals = special_values();
    for (int k = 0; k <= 255; ++k) {
        const float v = (static_cast<float>(k) + 0.5f) / 127.5f - 1.0f;
        for (float x : {std::nextafter(v, -2.0f), v, std::nextafter(v, 2.0f)}) vals.push_back(x);
    }
    for (float e : {-1.0f, 1.0f})
        for (float x : {std::nextafter(e, -2.0f), e, std::nextafter(e, 2.0f)}) vals.push_back(x);
    const std::size_t plane = 3 * vals.size() + 37;
    std::vector<float> f = tricky(3 * plane, 0.0f, 1.3f, 5);
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < vals.size(); ++i) f[c * plane + c * 7 + i] = vals[(i + 11 * c) % vals.size()];
    std::vector<double> d(f.begin(), f.end());
    std::vector<std::uint8_t> want(3 * plane), got(3 * plane), want_d(3 * plane), got_d(3 * plane);
    frame_to_rgb8(f.data(), plane, want.data(), CompositionPath::reference);
    frame_to_rgb8(f.data(), plane, got.data(), GetParam());
    EXPECT_TRUE(same_bits(got, want));
    frame_to_rgb8(d.data(), plane, want_d.data(), CompositionPath::reference);
    frame_to_rgb8(d.data(), plane, got_d.data(), GetParam());
    EXPECT_TRUE(same_bits(got_d, want_d));
}

TEST_P(EachFastPath, ConeWarpMatchesTheReference) {
    // A source smaller than the frame, so that many positions fall beyond it;
    // grids of several row tiles with widths that leave remainders; an
    // output with padded channel and row strides.
    const std::size_t H = 40, W = 56;
    const std::vector<float> planes = tricky(12 * H * W, 0.0f, 1.0f, 1);
    std::vector<float> g0(H * W * 4), g1(H * W * 4), g2(H * W * 4);
    split_cone_planes(planes.data(), H, W, g0.data(), g1.data(), g2.data());
    const ConeWarp warp(g0.data(), g1.data(), g2.data(), H, W);
    struct Size { std::size_t gh, gw; float spread; };
    for (const Size s : {Size{3, 5, 0.9f}, Size{37, 301, 0.2f}, Size{20, 8192 + 9, 3.0f}, Size{1, 1, 1.0f}}) {
        const std::vector<float> grid = tricky(s.gh * s.gw * 2, -0.85f, s.spread, 2);
        const std::size_t rs = s.gw + 3, cs = s.gh * rs + 5;
        std::vector<float> want(3 * cs, -7.0f), got(3 * cs, -7.0f);
        WarpScratch a, b;
        warp.warp(grid.data(), s.gh, s.gw, want.data(), cs, rs, a, CompositionPath::reference);
        warp.warp(grid.data(), s.gh, s.gw, got.data(), cs, rs, b, GetParam());
        EXPECT_TRUE(same_values(got, want)) << s.gh << " x " << s.gw;
    }
}

TEST_P(EachFastPath, CropBoxAndMapsMatchTheReference) {
    const Roi rois[] = {{300, 428, 192, 320}, {-20, 300, 400, 530}, {0, 512, 0, 512}};
    int pasted = 0;
    for (const Roi& roi : rois) {
        for (float spread : {0.05f, 1.5f}) {
            const std::size_t H = 61, W = 203;
            const std::vector<float> g = tricky(H * W * 2, 0.1f, spread, 3);
            const std::vector<double> gd(g.begin(), g.end());
            for (bool f64 : {false, true}) {
                CompositeWork a, b;
                const CropBox want = f64 ? locate_crop(gd.data(), H, W, roi, 16, 40, a, CompositionPath::reference)
                                         : locate_crop(g.data(), H, W, roi, 16, 40, a, CompositionPath::reference);
                const CropBox got = f64 ? locate_crop(gd.data(), H, W, roi, 16, 40, b, GetParam())
                                        : locate_crop(g.data(), H, W, roi, 16, 40, b, GetParam());
                EXPECT_EQ(got.empty(), want.empty());
                if (want.empty()) continue;
                ++pasted;
                EXPECT_EQ(got.ra, want.ra);
                EXPECT_EQ(got.rb, want.rb);
                EXPECT_EQ(got.ca, want.ca);
                EXPECT_EQ(got.cb, want.cb);
                EXPECT_TRUE(same_bits(b.X, a.X) && same_bits(b.Y, a.Y));
            }
        }
    }
    EXPECT_GE(pasted, 6);
}

INSTANTIATE_TEST_SUITE_P(Paths, EachFastPath, ::testing::ValuesIn(fast_paths()), path_name);

TEST(CvOps, UnloadableLibraryIsAnImportErrorSayingWhy) {
    try {
        load_cv_ops("/nonexistent/dir/libp2u_cv.so");
        FAIL() << "no error";
    } catch (const ImportError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("OpenCV"), std::string::npos) << msg;
        EXPECT_NE(msg.find("/nonexistent/dir/libp2u_cv.so"), std::string::npos) << msg;
    }
    // A library that loads but is not ours.
    EXPECT_THROW(load_cv_ops("libm.so.6"), ImportError);
}

TEST(CvOps, ParallelEachRunsEveryIndexAndRethrowsTheFirstFailure) {
    const CvOps& cv = cv_ops();
    std::vector<int> seen(50, 0);
    parallel_each(cv, 50, [&](int i) { seen[i] += 1; });
    EXPECT_EQ(seen, std::vector<int>(50, 1));
    std::vector<int> ran(50, 0);
    try {
        parallel_each(cv, 50, [&](int i) {
            ran[i] = 1;
            if (i == 17 || i == 33) throw std::runtime_error("failed at " + std::to_string(i));
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed at 17");
    }
    EXPECT_EQ(ran, std::vector<int>(50, 1));
}
