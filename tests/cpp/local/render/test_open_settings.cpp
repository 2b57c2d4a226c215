#include <gtest/gtest.h>

#include <cmath>

#include "local/render/settings.h"

using namespace orvane::local::settings;

struct FloatCase {
    const char* text;
    bool number;
    double value;
};

class OpenParseFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(OpenParseFloat, ReadsTextAsTheInterpreterDoes) {
    const auto& c = GetParam();
    const auto v = parse_float_text(c.text);
    ASSERT_EQ(v.has_value(), c.number) << c.text;
    if (c.number) {
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OpenParseFloat,
    ::testing::Values(FloatCase{"10", true, 10.0}, FloatCase{"2.5", true, 2.5},
                      FloatCase{"  3  ", true, 3.0}, FloatCase{"\t-1\n", true, -1.0},
                      FloatCase{"+.5", true, 0.5}, FloatCase{"5.", true, 5.0},
                      FloatCase{"1e3", true, 1000.0}, FloatCase{"2E-1", true, 0.2},
                      FloatCase{"1_000.5", true, 1000.5}, FloatCase{"1e1_0", true, 1e10},
                      FloatCase{"\xc2\xa0" "7\xe3\x80\x80", true, 7.0},
                      FloatCase{"0", true, 0.0}, FloatCase{"-0.0", true, 0.0},
                      FloatCase{"", false, 0}, FloatCase{"   ", false, 0},
                      FloatCase{"abc", false, 0}, FloatCase{".", false, 0},
                      FloatCase{"1e", false, 0}, FloatCase{"1_", false, 0},
                      FloatCase{"_1", false, 0}, FloatCase{"1__0", false, 0},
                      FloatCase{"1_.5", false, 0}, FloatCase{"0x10", false, 0},
                      FloatCase{"1 2", false, 0}, FloatCase{"--1", false, 0},
                      FloatCase{"10s", false, 0}, FloatCase{"in f", false, 0}));

TEST(OpenParseFloatSpecial, InfinityAndNanInAnyCase) {
    for (const char* t : {"inf", "INF", "Infinity", "+infinity", " iNf "})
        EXPECT_TRUE(std::isinf(*parse_float_text(t))) << t;
    EXPECT_LT(*parse_float_text("-inf"), 0);
    EXPECT_TRUE(std::isnan(*parse_float_text("nan")));
    EXPECT_TRUE(std::isnan(*parse_float_text("-NaN")));
    EXPECT_TRUE(std::isinf(*parse_float_text("1e400")));  // overflows like float() does
}

TEST(OpenQuiet, DefaultsAndRefusals) {
    auto q = quiet_seconds(std::nullopt);
    EXPECT_EQ(q.status, QuietStatus::Ok);
    EXPECT_EQ(q.seconds, 10.0);

    q = quiet_seconds(std::string("-1"));  // no range test: a negative wait is a value
    EXPECT_EQ(q.status, QuietStatus::Ok);
    EXPECT_EQ(q.seconds, -1.0);

    EXPECT_EQ(quiet_seconds(std::string("")).status, QuietStatus::NotANumber);
    EXPECT_EQ(quiet_seconds(std::string("abc")).status, QuietStatus::NotANumber);
    for (const char* t : {"inf", "-inf", "nan", "1e999"}) {
        q = quiet_seconds(std::string(t));
        EXPECT_EQ(q.status, QuietStatus::NotFinite) << t;
        EXPECT_EQ(q.text, t);
    }
}
