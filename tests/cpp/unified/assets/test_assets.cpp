// Core of the unified renderer's assets: the trunk rule, array conversion,
// cone planes, retrieval with hysteresis, and the pack and identity loading
// order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "unified/assets/cone.h"
#include "unified/errors.h"
#include "unified/assets/identity.h"
#include "unified/assets/pack.h"
#include "unified/assets/retrieval.h"
#include "unified/assets/trunk.h"

using namespace orvane::unified;
namespace fs = std::filesystem;

namespace {

// A negative first argument is accepted whatever the others are. An int 4 matches a float 4.0 but
// not 4.0000001, and the other kind does not match 4.
TEST(Trunk, Rule) {
    EXPECT_FALSE(trunk_exact(5, NumArg::of_int(5), NumArg::of_int(4)));
    EXPECT_TRUE(trunk_exact(std::nullopt, NumArg::of_int(5), std::nullopt));
    EXPECT_FALSE(trunk_exact(std::nullopt, NumArg::of_int(4), std::nullopt));
    EXPECT_TRUE(trunk_exact(-1, NumArg::of_int(3), NumArg::of_int(4)));
    EXPECT_TRUE(trunk_exact(4, NumArg::of_float(4.0), std::nullopt));
    EXPECT_FALSE(trunk_exact(4, NumArg::of_float(4.0000001), std::nullopt));
    EXPECT_FALSE(trunk_exact(4, NumArg::other(), std::nullopt));
    EXPECT_TRUE(trunk_exact(-7, NumArg::other(), NumArg::other()));
    // 2^53 + 1 has no exact double, so the comparison must stay in integers, because in double the
    // two would be equal.
    EXPECT_FALSE(trunk_serves(9007199254740993LL, NumArg::of_float(9007199254740992.0)));
}

TEST(Trunk, RefusalMessages) {
    // The messages print a missing or null crop as None, keep 4.5 and 5.0 as written, and show the
    // string values "4" and "3" without quotes.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"R": 4})", "shared set: trunk crop R None is not exact at host R 4"},
        {R"({"R": 4, "trunk_crop_r": null})", "shared set: trunk crop R None is not exact at host R 4"},
        {R"({"R": 4, "trunk_crop_r": 3})", "shared set: trunk crop R 3 is not exact at host R 4"},
        {R"({"R": 4.5, "trunk_crop_r": 5.0})", "shared set: trunk crop R 5.0 is not exact at host R 4.5"},
        {R"({"R": "4", "trunk_crop_r": "3"})", "shared set: trunk crop R 3 is not exact at host R 4"},
    };
    for (auto [doc, msg] : cases) {
        try {
            check_trunk(Json::parse(doc));
            ADD_FAILURE() << doc;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), msg);
        }
    }
    EXPECT_NO_THROW(check_trunk(Json::parse(R"({"R": 5})")));
    EXPECT_NO_THROW(check_trunk(Json::parse(R"({"R": 4.0, "trunk_crop_r": 4})")));
    EXPECT_NO_THROW(check_trunk(Json::parse(R"({"R": 11, "trunk_crop_r": -1})")));
    // Without R the check throws KeyError rather than ValueError.
    EXPECT_THROW(check_trunk(Json::parse(R"({"trunk_crop_r": 4})")), KeyError);
}

// An absolute second part replaces the first, and an empty first part yields the second unchanged.
TEST(Paths, JoinLikeTheOperatingSystemPath) {
    EXPECT_EQ(path_join("/p", "a.onnx"), "/p/a.onnx");
    EXPECT_EQ(path_join("/p/", "a.onnx"), "/p/a.onnx");
    EXPECT_EQ(path_join("/p", "/abs/a.onnx"), "/abs/a.onnx");
    EXPECT_EQ(path_join("", "a.onnx"), "a.onnx");
    auto j = Json::parse(R"({"graphs": {"det": "sub/d.onnx", "bad": 3}})");
    EXPECT_EQ(graph_path("/r", j, "det"), "/r/sub/d.onnx");
    EXPECT_THROW(graph_path("/r", j, "lite"), KeyError);
    // A graph entry that is not a string throws TypeError. A missing entry or a missing graphs
    // object throws KeyError.
    EXPECT_THROW(graph_path("/r", j, "bad"), TypeError);
    EXPECT_THROW(graph_path("/r", Json::parse("{}"), "det"), KeyError);
}

// Wraps the vector's storage without copying. Strides are in bytes, as the 8-byte steps for double
// show.
template <class T>
ArrayView view(const std::vector<T>& v, DType t, std::vector<std::size_t> shape, std::vector<std::ptrdiff_t> strides) {
    ArrayView a;
    a.dtype = t;
    a.data = v.data();
    a.shape = std::move(shape);
    a.strides = std::move(strides);
    return a;
}

TEST(Convert, FollowsAstype) {
    std::vector<double> d{1.9, -1.9, std::nan(""), 1e300, -0.5, 3.0};
    // Float to int64 truncates toward zero, so -0.5 gives 0, and NaN and 1e300 both give the int64
    // minimum.
    auto i = convert<std::int64_t>(view(d, DType::F64, {6}, {8}));
    const std::int64_t mn = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(i.data, (std::vector<std::int64_t>{1, -1, mn, mn, 0, 3}));
    auto f = convert<float>(view(d, DType::F64, {2, 3}, {24, 8}));
    EXPECT_EQ(f.shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(f.data[0], 1.9f);
    EXPECT_TRUE(std::isinf(f.data[3]));

    // Fortran order and a reversed axis come out in C order.
    std::vector<std::int32_t> s{0, 1, 2, 3, 4, 5};  // a 2 x 3 array stored column-major
    // Strides of 4 and 8 bytes put element (r, c) at int32 index r + 2c, so row 0 reads s[0], s[2]
    // and s[4].
    auto c = convert<double>(view(s, DType::I32, {2, 3}, {4, 8}));
    EXPECT_EQ(c.data, (std::vector<double>{0, 2, 4, 1, 3, 5}));
    // A stride of -8 bytes steps back two int32 values at a time from s[5].
    auto r = convert<double>(ArrayView{DType::I32, s.data() + 5, {3}, {-8}});
    EXPECT_EQ(r.data, (std::vector<double>{5, 3, 1}));

    std::vector<std::uint16_t> h{0x3C00, 0xC000, 0x3555, 0x7C00};  // 1, -2, 0.333251953125, inf
    auto hd = convert<double>(view(h, DType::F16, {4}, {2}));
    EXPECT_EQ(hd.data[0], 1.0);
    EXPECT_EQ(hd.data[1], -2.0);
    EXPECT_EQ(hd.data[2], 0.333251953125);
    EXPECT_TRUE(std::isinf(hd.data[3]));
    std::vector<std::uint8_t> b{0, 1, 2};
    // Any nonzero byte, here 2, reads as true and converts to 1.
    EXPECT_EQ(convert<std::int64_t>(view(b, DType::Bool, {3}, {1})).data, (std::vector<std::int64_t>{0, 1, 1}));
    std::vector<std::uint64_t> u{~0ull};
    EXPECT_EQ(convert<std::int64_t>(view(u, DType::U64, {1}, {8})).data[0], -1);
    EXPECT_EQ(convert<float>(view(std::vector<double>{}, DType::F64, {0, 3}, {24, 8})).shape,
              (std::vector<std::size_t>{0, 3}));
}

TEST(Cone, ImpulseAndBorders) {
    std::vector<float> img(7 * 7, 0.0f);
    img[3 * 7 + 3] = 1.0f;
    // The impulse shows the kernels. Channel 1 is [1, -2, 1] along x and channel 2 is the same
    // along y. Channel 3 is their product: 4 at the centre, -2 beside it and 1 on the diagonal.
    auto out = cone(img.data(), 1, 1, 7, 7);
    ASSERT_EQ(out.shape, (std::vector<std::size_t>{1, 4, 7, 7}));
    auto at = [&](int ch, int y, int x) { return out.data[(ch * 7 + y) * 7 + x]; };
    EXPECT_EQ(at(1, 3, 2), 1.0f);
    EXPECT_EQ(at(1, 3, 3), -2.0f);
    EXPECT_EQ(at(1, 3, 4), 1.0f);
    EXPECT_EQ(at(2, 2, 3), 1.0f);
    EXPECT_EQ(at(2, 3, 3), -2.0f);
    EXPECT_EQ(at(3, 3, 3), 4.0f);
    EXPECT_EQ(at(3, 2, 2), 1.0f);
    EXPECT_EQ(at(3, 2, 3), -2.0f);

    std::vector<double> row{1, 4, 9, 16};
    auto r = cone(row.data(), 1, 1, 1, 4);
    // Borders repeat the edge sample: at x = 0 the value is 1 − 2 × 1 + 4 = 3, and at x = 3 it is
    // 9 − 2 × 16 + 16 = -7.
    EXPECT_EQ(std::vector<float>(r.data.begin() + 4, r.data.begin() + 8), (std::vector<float>{3, 2, 2, -7}));
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(r.data[i], 0.0f);  // one row: no y differences

    std::vector<float> one{2.5f};
    auto o = cone(one.data(), 1, 1, 1, 1);
    // A single pixel keeps its value in channel 0 and has no differences.
    EXPECT_EQ(o.data, (std::vector<float>{2.5f, 0, 0, 0}));

    std::vector<float> three(3 * 4 * 5);
    EXPECT_THROW(cone(ArrayView{DType::F32, three.data(), {3, 4, 5}, {80, 20, 4}}), ValueError);
}

TEST(Cone, Float32ArithmeticOrder) {
    // (left - 2 * centre) + right rounded at each step in float32.
    std::vector<float> v{1e8f, 3.0f, 1e8f + 8.0f};
    auto out = cone(v.data(), 1, 1, 1, 3);
    const float want = (1e8f - 2.0f * 3.0f) + (1e8f + 8.0f);
    EXPECT_EQ(out.data[3 + 1], want);
}

TEST(NumpySum, PairwiseAboveSevenValues) {
    const double seq[] = {1e16, 1, 1, 1, -1e16, 1, 1, 1};
    EXPECT_EQ(numpy_sum(seq, 8), 4.0);  // ((a0+a1)+(a2+a3)) + ((a4+a5)+(a6+a7))
    EXPECT_EQ(numpy_sum(seq, 7), 2.0);  // running sum: 1e16 absorbs the ones
    const double few[] = {0.1, 0.2, 0.3};
    EXPECT_EQ(numpy_sum(few, 3), (0.1 + 0.2) + 0.3);
    EXPECT_EQ(numpy_sum(few, 0), 0.0);
}

// The previous choice is kept unless the best distance is strictly below the ratio times the
// previous one's distance. 0.86 is not below 0.85 × 1.0, but 0.84 is.
TEST(Hysteresis, Choice) {
    const double a[] = {1.0, 0.86};
    EXPECT_EQ(hysteresis_choice(a, 2, 0, 0.85), 0);
    const double b[] = {1.0, 0.84};
    EXPECT_EQ(hysteresis_choice(b, 2, 0, 0.85), 1);
    EXPECT_EQ(hysteresis_choice(b, 2, std::nullopt, 0.85), 1);
    const double tie[] = {0.5, 0.5, 0.7};
    EXPECT_EQ(hysteresis_choice(tie, 3, std::nullopt, 0.85), 0);
    EXPECT_EQ(hysteresis_choice(tie, 3, 1, 1.0), 1);
    const double zero[] = {0.0, 1e-300};
    // 0 is below 0.85 × 1e-300, so the choice switches. When both are 0 nothing is strictly below,
    // so 1 stays.
    EXPECT_EQ(hysteresis_choice(zero, 2, 1, 0.85), 0);
    const double zeros[] = {0.0, 0.0};
    EXPECT_EQ(hysteresis_choice(zeros, 2, 1, 0.85), 1);
}

TEST(Retrieval, ProjectionAndShapes) {
    Tensor<double> key({3, 2}, {0, 0, 1, 0, 0, 1});
    Tensor<double> proj({2, 1}, {1, 0});  // keep the first coordinate
    Tensor<double> mu({2}, {0.5, 0.5});
    Tensor<double> sd({1}, {2.0});
    Retrieval r(key, proj, mu, sd, 0.85);
    // The keys minus mu, projected to the first coordinate, give 0 − 0.5, 1 − 0.5 and 0 − 0.5.
    EXPECT_EQ(r.Kb().data, (std::vector<double>{-0.5, 0.5, -0.5}));
    const double q[] = {0.9, 7.0};
    auto d = r.distances(q, 1, 2);
    // The query projects to 0.9 − 0.5 = 0.4, and its distances divided by sd 2 are 0.9 / 2 and 0.1
    // / 2.
    EXPECT_DOUBLE_EQ(d[0], 0.45);
    EXPECT_DOUBLE_EQ(d[1], 0.05);
    // Calling picks the nearest key, row 1, and records it in prev.
    EXPECT_EQ(r(q, 1, 2), (std::vector<std::int64_t>{1}));
    // The same query with its two counts swapped is refused.
    EXPECT_THROW(r(q, 2, 1), ValueError);
    EXPECT_EQ(r.prev, 1);
    // A projection needs mu. Without a projection, sd must match the key width of 2, and the
    // projection's rows must match that width too.
    EXPECT_THROW(Retrieval(key, proj, std::nullopt, sd, 0.85), TypeError);
    EXPECT_THROW(Retrieval(key, std::nullopt, std::nullopt, Tensor<double>({3}, {1, 1, 1}), 0.85), ValueError);
    EXPECT_THROW(Retrieval(key, Tensor<double>({3, 1}, {1, 1, 1}), mu, sd, 0.85), ValueError);
}

// In-memory archive for the loaders.
struct Archive {
    std::map<std::string, std::pair<std::vector<double>, std::vector<std::size_t>>> m;
    void put(const std::string& k, std::vector<std::size_t> shape, double fill = 1.0) {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        m[k] = {std::vector<double>(n, fill), shape};
    }
    MemberLookup lookup() {
        // A missing member throws KeyError carrying its name, and the loaders let that name
        // through.
        return [this](const std::string& k) {
            auto it = m.find(k);
            if (it == m.end()) throw KeyError(k);
            Tensor<double> t(it->second.second, it->second.first);
            ArrayView v = t.view();
            // The view is pointed at the map's own vector, which outlives the local Tensor t.
            v.data = it->second.first.data();
            return v;
        };
    }
};

// Holds enough members for the identity loader to succeed. The zero-element xcal_m and bank_proj
// stand for absent optionals, and src_scale and shift are one-element arrays that are read as
// scalars.
Archive identity_archive() {
    Archive a;
    a.put("src_kp_c", {21, 3});
    a.put("src_R", {3, 3});
    a.put("src_exp", {63});
    a.put("src_t", {3});
    a.put("src_scale", {}, 1.25);
    a.put("src_x_s", {21, 3});
    a.put("idv", {126});
    a.put("pose", {3});
    a.put("shift", {1, 1}, -0.5);
    a.put("e_img", {4, 2});
    a.put("xcal_m", {0});
    a.put("bank_key", {5, 6});
    a.put("bank_sd", {6});
    a.put("bank_proj", {0});
    a.put("bank_mu", {6});
    a.put("bank_roi", {4});
    a.put("eb_roi", {4});
    for (const char* k : IDENTITY_R_KEYS) a.put(k, {1, 3, 4, 5}, 0.25);
    return a;
}

TEST(Identity, LoadsInOrderAndMarksEmptyOptionals) {
    auto a = identity_archive();
    auto d = IdentityData::load(a.lookup());
    EXPECT_EQ(d->scale, 1.25);
    EXPECT_EQ(d->shift, -0.5);
    EXPECT_FALSE(d->xcal_m.has_value());
    EXPECT_FALSE(d->bank_proj.has_value());
    EXPECT_TRUE(d->bank_mu.has_value());
    EXPECT_EQ(d->planes.shape, (std::vector<std::size_t>{1, 12, 4, 5}));
    EXPECT_EQ(d->r_at("e_x").shape, (std::vector<std::size_t>{1, 3, 4, 5}));
    EXPECT_THROW(d->r_at("nope"), KeyError);

    // With both e_mL and bank_mu gone the error names bank_mu, so bank_mu is read first.
    a.m.erase("e_mL");
    a.m.erase("bank_mu");
    try {
        IdentityData::load(a.lookup());
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "bank_mu");
    }
    auto b = identity_archive();
    b.put("shift", {2});
    // A two-element shift is not a scalar and is refused with TypeError.
    EXPECT_THROW(IdentityData::load(b.lookup()), TypeError);
}

struct TempDir {
    fs::path p;
    TempDir() {
        char tmpl[] = "/tmp/u1-assets-XXXXXX";
        // mkdtemp replaces the X's and creates a fresh directory, which the destructor removes
        // with all its contents.
        p = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(p); }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next open.
    void write(const std::string& name, const std::string& text) { std::ofstream(p / name) << text; }
};

TEST(Pack, OpenChecksTheTrunkAndReadsSettings) {
    TempDir t;
    // An empty directory has no host.json and throws FileError. Unparsable text and a failing
    // trunk check both throw ValueError.
    EXPECT_THROW(PackData::open(t.p.string()), FileError);
    t.write("host.json", "{not json");
    EXPECT_THROW(PackData::open(t.p.string()), ValueError);
    t.write("host.json", R"({"R": 4})");
    EXPECT_THROW(PackData::open(t.p.string()), ValueError);

    t.write("host.json", R"({"R": 5, "det_F": 6.0, "det_window": "3", "head": {}, "st_n": 1,
                              "graphs": {"motion": "m.onnx", "lite": "/x/l.onnx"}})");
    auto p = PackData::open(t.p.string());
    Archive a;
    for (const char* k : {"det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "base69", "W", "P", "d", "c",
                          "pca_mu", "pca_V", "st_w0", "st_b0"})
        a.put(k, {2}, 2.5);
    p->load_arrays(a.lookup());
    // Settings are coerced: det_F 6.0 becomes 6 and the string "3" becomes W_TOK 3. The det_dims
    // values of 2.5 truncate to 2.
    EXPECT_EQ(p->F, 6);
    EXPECT_EQ(p->W_TOK, 3);
    EXPECT_EQ(p->det_dims.data, (std::vector<std::int64_t>{2, 2}));
    // st_n 1 gives one weight-and-bias pair, read from st_w0 and st_b0.
    ASSERT_EQ(p->stw.size(), 1u);
    EXPECT_EQ(p->stw[0].first.data, (std::vector<float>{2.5f, 2.5f}));
    // Flow arrays load separately and need det_flow_dims. A zero-element one leaves no flow and
    // flow_D at 0.
    EXPECT_THROW(p->load_flow(a.lookup()), KeyError);
    a.put("det_flow_dims", {0});
    p->load_flow(a.lookup());
    EXPECT_FALSE(p->has_flow());
    p->locate_renderer_graphs();
    EXPECT_EQ(p->flow_D, 0);
    // A relative graph path is joined to the pack directory, and an absolute one is kept as it is.
    EXPECT_EQ(p->motion_path, (t.p / "m.onnx").string());
    EXPECT_EQ(p->lite_path, "/x/l.onnx");

    a.m.erase("st_b0");
    try {
        p->load_arrays(a.lookup());
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "st_b0");
    }
}

}  // namespace
