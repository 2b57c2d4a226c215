// Sizes that settings declare: the bounds, arithmetic that refuses to overflow,
// and the checks of the detail and head models that run before they allocate.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "unified/motion/detail_motion.h"
#include "unified/errors.h"
#include "unified/motion/head_rotation.h"
#include "unified/assets/size_limits.h"
#include "unified/assets/tensor.h"

using namespace orvane::unified;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Returns the text of the ValueError that f throws, or a marker when f returns normally; any other
// exception type propagates to the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// 2^31 times 2^31 is 2^62 and fits, while 2^32 times 2^32 would wrap to 0 and must throw instead.
// The signed overloads take the setting's name for the message.
TEST(SizeArithmetic, OverflowIsRefusedNotWrapped) {
    EXPECT_EQ(checked_mul(std::size_t{1} << 31, std::size_t{1} << 31), std::size_t{1} << 62);
    EXPECT_THROW(checked_mul(std::size_t{1} << 32, std::size_t{1} << 32), ValueError);
    EXPECT_THROW(checked_add(kSizeMax, std::size_t{1}), ValueError);
    EXPECT_THROW(checked_add(kMax, std::int64_t{1}, "x"), ValueError);
    EXPECT_THROW(checked_mul(kMax / 2 + 1, std::int64_t{2}, "x"), ValueError);
    // An empty shape counts one element, as a scalar does.
    EXPECT_EQ(checked_count({}), 1u);
    EXPECT_EQ(checked_count({3, 0, kSizeMax}), 0u);  // numpy's count: any empty axis makes it 0
    // 2^40 by 2^40 is 2^80 elements and is refused, as is a tensor of 2^64 floats.
    EXPECT_THROW(checked_count({std::size_t{1} << 40, std::size_t{1} << 40}), ValueError);
    EXPECT_THROW(Tensor<float>({std::size_t{1} << 32, std::size_t{1} << 32}), ValueError);
}

TEST(SizeBounds, MessageNamesTheSettingAndTheRange) {
    // The upper bound is inclusive: 5 within 0 .. 5 comes back as it is.
    EXPECT_EQ(bounded(5, 0, 5, "x"), 5);
    EXPECT_EQ(message_of([] { bounded(6, 0, 5, "head.S"); }), "head.S is 6: an avatar's lies within 0 .. 5");
    EXPECT_EQ(at_most(-7, 5, "x"), -7);  // below the range is the reader's own matter
    EXPECT_EQ(message_of([] { at_most(kMax, 256, "det_window"); }),
              "det_window is 9223372036854775807: an avatar's lies within 0 .. 256");
}

TEST(SizeBounds, DeclaredGraphInputs) {
    const GraphInput want{"head_ctx", "shist", {1, 1, 16, 3}, "head.S 16"};
    check_declared_input(want, {1, 1, 16, 3});
    check_declared_input(want, {std::nullopt, 1, std::nullopt, 3});  // free axes fit anything
    EXPECT_EQ(message_of([&] { check_declared_input(want, {1, 1, 8, 3}); }),
              "the head_ctx graph takes 'shist' of shape [1, 1, 8, 3], not the [1, 1, 16, 3] that head.S 16 makes");
    // A shape of another rank is refused even when its numbers match the tail.
    EXPECT_THROW(check_declared_input(want, {1, 16, 3}), ValueError);
}

// Small head settings that pass every check; each case below changes one field of them.
HeadSettings head() {
    HeadSettings s;
    s.p = 3, s.nk = 1, s.S = 8, s.D = 4, s.pf = 3, s.nkf = 2, s.ncode = 1, s.Lc = 3;
    return s;
}

TEST(HeadSizes, SettingsBeyondAnyHeadModelAreRefusedBeforeTheCaches) {
    struct Case {
        const char* name;
        void (*edit)(HeadSettings&);
        std::int64_t cap;
    };
    // The first five cases push one setting past its limit. The last two keep the settings and
    // pass a cap large enough that the control-point cache size is refused instead.
    const Case cases[] = {
        {"head.S", [](HeadSettings& s) { s.S = std::int64_t{1} << 28; }, 1024},
        {"head.S", [](HeadSettings& s) { s.S = kMax; }, 1024},
        {"head.nk", [](HeadSettings& s) { s.nk = std::int64_t{1} << 30; }, 1024},
        {"head.p", [](HeadSettings& s) { s.p = std::int64_t{1} << 62; }, 1024},
        {"head.pf", [](HeadSettings& s) { s.pf = 17; }, 1024},
        {"control-point cache", [](HeadSettings&) {}, std::int64_t{1} << 40},
        {"control-point cache", [](HeadSettings&) {}, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeadSettings s = head();
        c.edit(s);
        // Constructing is enough: the constructor itself has to refuse with a ValueError naming
        // the setting.
        const std::string msg = message_of([&] { HeadRotation(s, 0.0f, 0.0f, 1.0f, c.cap, 0); });
        EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
    }
    HeadSettings s = head();
    // With every setting at its limit the model is built. With cap 1024 and 64 as the last
    // argument, the cache spans kSplineDegree + 64 * 1024 + kHistory positions.
    s.S = limits::kHistory, s.nk = limits::kPointsPerToken, s.p = s.pf = limits::kSplineDegree;
    HeadRotation big(s, 0.0f, 0.0f, 1.0f, 1024, 64);
    EXPECT_EQ(big.cps_positions(), std::size_t(limits::kSplineDegree + 64 * 1024 + limits::kHistory));
}

TEST(HeadSizes, HiddenShape) {
    HeadRotation::check_hidden({1, 6});
    HeadRotation::check_hidden({});
    // 2^11 by 2^11 (2^22 elements) and 0 by 2^22 pass. 2^12 by 2^11 fails, 2^40 by 0 fails even
    // though it holds no elements, and a negative axis and 33 axes fail too.
    HeadRotation::check_hidden({1 << 11, 1 << 11});
    HeadRotation::check_hidden({0, 1 << 22});
    for (const std::vector<std::int64_t>& bad :
         {std::vector<std::int64_t>{1 << 12, 1 << 11}, {std::int64_t{1} << 40, 0}, {-1, 6}, {kMax, kMax},
          std::vector<std::int64_t>(33, 1)})
        EXPECT_THROW(HeadRotation::check_hidden(bad), ValueError);
}

TEST(HeadSizes, GraphInputsFollowTheSettings) {
    const auto in = HeadRotation::graph_inputs(head(), {1, 6});
    ASSERT_EQ(in.size(), 4u);
    // Input 0 is [1, 1, head.S, 3] with S = 8; input 2 takes the hidden shape the caller gives.
    EXPECT_EQ(in[0].shape, (std::vector<std::int64_t>{1, 1, 8, 3}));
    EXPECT_EQ(in[2].input, "hid");
    EXPECT_EQ(in[2].shape, (std::vector<std::int64_t>{1, 6}));
    EXPECT_EQ(in[2].why, "head.hid_shape [1, 6]");
    EXPECT_EQ(in[3].role, "head_draw");
    EXPECT_EQ(in[3].shape, (std::vector<std::int64_t>{1, 10}));  // 1 + 3 nkf + 3 nk
}

TEST(DetSizes, BeyondAnyDetailModelIsRefused) {
    DetSettings ok;
    // Flow is enabled, so a fifth graph input for the flow model follows the four detail inputs.
    ok.W = 3, ok.F = 6, ok.flow_D = 5, ok.has_flow = true, ok.det_dims = {0, 1}, ok.flow_dims = {2};
    check_det_sizes(ok);
    const auto inputs = det_graph_inputs(ok);
    ASSERT_EQ(inputs.size(), 5u);
    EXPECT_EQ(inputs[0].shape, (std::vector<std::int64_t>{1, 12, 3, 768}));
    EXPECT_EQ(inputs[1].shape, (std::vector<std::int64_t>{1, 3, 24}));
    EXPECT_EQ(inputs[4].role, "det_flow");
    struct Case {
        const char* name;
        void (*edit)(DetSettings&);
    };
    const Case cases[] = {
        {"det_window", [](DetSettings& s) { s.W = std::int64_t{1} << 62; }},
        {"det_F", [](DetSettings& s) { s.F = 1025; }},
        {"det_flow_D", [](DetSettings& s) { s.flow_D = kMax; }},
        {"det_dims", [](DetSettings& s) { s.det_dims.assign(1025, 0); }},
    };
    for (const Case& c : cases) {
        DetSettings s = ok;
        c.edit(s);
        const std::string msg = message_of([&] { check_det_sizes(s); });
        EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
    }
    DetSettings no_flow = ok;
    no_flow.has_flow = false;
    no_flow.flow_D = kMax;  // not read without a flow graph
    check_det_sizes(no_flow);
    // Dropping the flow graph drops its input, and four inputs remain.
    EXPECT_EQ(det_graph_inputs(no_flow).size(), 4u);
}

}  // namespace
