// int() and float() of text; the expectations are what the interpreter gives
// for the same UTF-8 text (undecodable bytes as surrogate escapes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/pyrules/numbers.h"

using namespace orvane::pyrules;

namespace {

// The expected result for text that parse_int must refuse.
const std::optional<std::int64_t> none;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reduces parse_int's result to its value, dropping the saturated flag, or to nullopt when the
// text is refused.
std::optional<std::int64_t> int_value(const std::string& text) {
    if (auto v = parse_int(text)) return v->value;
    return std::nullopt;
}

TEST(ParseInt, ReadsWhatIntReads) {
    // Each pair is a text and the value int() gives, or none where int() raises. ASCII white
    // space, including \v and \f, is stripped from both ends, and an embedded NUL is refused.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"12", 12}, {" 12\n", 12}, {"+7", 7}, {"-3", -3}, {"007", 7}, {"1_000", 1000}, {"0", 0},
        {" +1_0\n", 10}, {" -7 ", -7}, {"+1_000", 1000}, {"\x0b" "5\x0c", 5},
        {"", none}, {" ", none}, {"1.5", none}, {"4.0", none}, {"abc", none}, {"x", none}, {"1__0", none},
        {"_1", none}, {"1_", none}, {"+", none}, {"--", none}, {"- 1", none}, {"0x10", none},
        {std::string("5\x00", 2), none},
        // The separators 0x1C..0x1F are white space to str.strip(), not to int().
        {"\x1c" "5", none}, {"5\x1f", none},
        // Unicode spaces and the decimal digits of every script count; other
        // characters outside ASCII, and undecodable bytes, do not.
        {"\xc2\xa0" "5\xe3\x80\x80", 5}, {"\xd9\xa5", 5}, {"\xef\xbc\x91\xef\xbc\x92", 12}, {"1\xd9\xa0", 10},
        {"\xef\xbc\x91_\xef\xbc\x90", 10}, {"\xe2\x80\x8b" "5", none}, {"\xc3\xa9", none}, {"4\xff", none},
        {"-9223372036854775808", kMin}, {"9223372036854775807", kMax},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(int_value(in), want) << "'" << in << "'";
}

// Out-of-range integers are still accepted, clamped to the nearest int64 limit with saturated set;
// 9223372036854775808 is kMax plus one and so already clamps.
TEST(ParseInt, BeyondInt64Saturates) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"99999999999999999999999", kMax}, {"-99999999999999999999999", kMin},
        {"9223372036854775808", kMax}, {"-9223372036854775809", kMin}};
    for (const auto& [in, want] : cases) {
        const auto v = parse_int(in);
        ASSERT_TRUE(v) << in;
        EXPECT_EQ(v->value, want) << in;
        EXPECT_TRUE(v->saturated) << in;
    }
    // kMin fits exactly, even though its magnitude is one more than kMax, so it must not be
    // flagged.
    EXPECT_FALSE(parse_int("-9223372036854775808")->saturated);
}

TEST(ParseInt, ErrorTextIsTheInterpreters) {
    const std::pair<std::string, std::string> cases[] = {
        {"six", "invalid literal for int() with base 10: 'six'"},
        {"4\xff", "invalid literal for int() with base 10: '4\\udcff'"},
        {"it's", "invalid literal for int() with base 10: \"it's\""},
        {"\x1c" "5", "invalid literal for int() with base 10: '\\x1c5'"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(int_literal_error(in), want);
    // The repr is cut to 200 characters, its closing quote with it.
    EXPECT_EQ(int_literal_error(std::string(300, 'x')),
              "invalid literal for int() with base 10: '" + std::string(199, 'x'));
}

// When number is false the text must be refused, and value is not read.
struct FloatCase {
    const char* name;
    std::string text;
    bool number;
    double value;
};

class ParseFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(ParseFloat, ReadsWhatFloatReads) {
    const auto& c = GetParam();
    const auto v = parse_float(c.text);
    // ASSERT ends the case before v is dereferenced when its presence doesn't match.
    ASSERT_EQ(v.has_value(), c.number) << c.text;
    if (c.number) {
        // EXPECT_DOUBLE_EQ compares within a few units in the last place, so the negative_zero
        // case checks the value but not the sign of zero.
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
}

// Underscores are allowed only between digits, in the integer part or in the exponent. A lone
// point and an exponent without digits are refused. Unicode spaces and non-ASCII decimal digits
// count, while 0x1C, a zero-width space and NUL do not. A value too small to represent reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFloat,
    ::testing::Values(FloatCase{"integer", "10", true, 10.0}, FloatCase{"decimal", "2.5", true, 2.5},
                      FloatCase{"in_spaces", "  3  ", true, 3.0},
                      FloatCase{"in_tab_and_newline", "\t-1\n", true, -1.0},
                      FloatCase{"sign_no_integer_part", "+.5", true, 0.5},
                      FloatCase{"no_fraction_digits", "5.", true, 5.0}, FloatCase{"exponent", "1e3", true, 1000.0},
                      FloatCase{"negative_exponent_upper_e", "2E-1", true, 0.2},
                      FloatCase{"underscore_in_integer_part", "1_000.5", true, 1000.5},
                      FloatCase{"underscore_in_exponent", "1e1_0", true, 1e10},
                      FloatCase{"underscore_between_digits", "2_0", true, 20.0},
                      FloatCase{"underflow_to_zero", "1e-400", true, 0.0},
                      FloatCase{"unicode_spaces", "\xc2\xa0" "7\xe3\x80\x80", true, 7.0},
                      FloatCase{"arabic_indic_digits", "\xd9\xa5.\xd9\xa5", true, 5.5},
                      FloatCase{"zero", "0", true, 0.0}, FloatCase{"negative_zero", "-0.0", true, 0.0},
                      FloatCase{"empty", "", false, 0}, FloatCase{"only_spaces", "   ", false, 0},
                      FloatCase{"letters", "abc", false, 0}, FloatCase{"lone_point", ".", false, 0},
                      FloatCase{"exponent_without_digits", "1e", false, 0},
                      FloatCase{"trailing_underscore", "1_", false, 0},
                      FloatCase{"leading_underscore", "_1", false, 0},
                      FloatCase{"double_underscore", "1__0", false, 0},
                      FloatCase{"underscore_before_point", "1_.5", false, 0},
                      FloatCase{"hexadecimal", "0x10", false, 0}, FloatCase{"inner_space", "1 2", false, 0},
                      FloatCase{"double_sign", "--1", false, 0}, FloatCase{"unit_suffix", "10s", false, 0},
                      FloatCase{"split_inf", "in f", false, 0},
                      FloatCase{"file_separator_is_not_space", "\x1c" "5", false, 0},
                      FloatCase{"zero_width_space", "\xe2\x80\x8b" "1", false, 0},
                      FloatCase{"nul_byte", std::string("1\x00", 2), false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Infinity and NaN are read in any letter case, spelled inf or infinity, with a sign and with
// surrounding spaces.
TEST(ParseFloat, InfinityAndNanInAnyCase) {
    for (const char* t : {"inf", "INF", "Infinity", "+infinity", " iNf "})
        EXPECT_TRUE(std::isinf(*parse_float(t))) << t;
    // The sign carries through to infinity.
    EXPECT_LT(*parse_float("-inf"), 0);
    EXPECT_TRUE(std::isnan(*parse_float("nan")));
    // A sign on nan is accepted too.
    EXPECT_TRUE(std::isnan(*parse_float("-NaN")));
    EXPECT_TRUE(std::isinf(*parse_float("1e400")));  // overflows like float() does
}

}  // namespace
