// Parsed JSON values as the interpreter holds them after json.loads: type
// names, repr() and str(), and int().
#include <gtest/gtest.h>

#include <string>

#include "common/pyrules/errors.h"
#include "common/pyrules/json_values.h"

using namespace orvane::pyrules;
using Json = nlohmann::ordered_json;

namespace {

struct IntCase {
    const char* name;
    const char* json;
    long long want;
};

class IntOf : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntOf, ConvertsLikePythonInt) { EXPECT_EQ(int_of(Json::parse(GetParam().json)), GetParam().want); }

// Floats truncate toward zero, so -2.5 gives -2. Strings are read as int() reads text: surrounding
// spaces, a sign, underscores between digits, leading zeros and non-ASCII decimal digits such as
// U+0665 are accepted. Booleans give 1 and 0.
INSTANTIATE_TEST_SUITE_P(Values, IntOf,
                         ::testing::Values(IntCase{"integer", "4", 4}, IntCase{"whole_float", "4.0", 4},
                                           IntCase{"float_truncates", "4.9", 4},
                                           IntCase{"negative_float_toward_zero", "-2.5", -2},
                                           IntCase{"text", "\"12\"", 12},
                                           IntCase{"text_in_spaces", "\" -7 \"", -7},
                                           IntCase{"text_sign_and_underscore", "\"+1_000\"", 1000},
                                           IntCase{"text_leading_zeros", "\"007\"", 7},
                                           IntCase{"text_arabic_indic_digit", "\"\\u0665\"", 5},
                                           IntCase{"true", "true", 1}, IntCase{"false", "false", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntOf, RefusesWhatPythonRefuses) {
    // Text that isn't a base-10 integer raises ValueError: a decimal point, a hex prefix,
    // misplaced underscores, an inner space, and a leading U+001C, which int() does not strip.
    // null, arrays and objects raise TypeError.
    for (const char* bad : {"\"4.0\"", "\"\"", "\"1__0\"", "\"_1\"", "\"1_\"", "\"0x10\"", "\"- 1\"", "\"\\u001c5\""})
        EXPECT_THROW(int_of(Json::parse(bad)), ValueError) << bad;
    for (const char* bad : {"null", "[1]", "{\"a\": 1}"}) EXPECT_THROW(int_of(Json::parse(bad)), TypeError) << bad;
    const std::pair<const char*, const char*> texts[] = {
        {"\"six\"", "invalid literal for int() with base 10: 'six'"},
        {"\"\\u001c5\"", "invalid literal for int() with base 10: '\\x1c5'"},
        {"null", "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
        {"{\"a\": 1}", "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
    };
    // Both exception types must be catchable as std::runtime_error here. The messages quote the
    // value as its Python repr, so U+001C appears as \x1c.
    for (const auto& [doc, want] : texts) {
        try {
            int_of(Json::parse(doc));
            ADD_FAILURE() << doc;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), want);
        }
    }
    // A float outside int64's range raises ValueError; this case uses nlohmann::json, not the
    // ordered type.
    EXPECT_THROW(int_of(nlohmann::json(1e300)), ValueError);  // beyond int64
}

// repr switches to double quotes when the text holds a single quote, floats take exponent form
// from 1e16 on, and uint64's largest value stays an int; str differs from repr only for a bare
// string.
TEST(JsonText, ReprStrAndTypeNameAsPythonGivesThem) {
    struct Case {
        const char* json;
        const char* repr;
        const char* str;
        const char* type;
    } cases[] = {
        {"null", "None", "None", "NoneType"},
        {"true", "True", "True", "bool"},
        {"-2", "-2", "-2", "int"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615", "int"},
        {"1.5", "1.5", "1.5", "float"},
        {"1e15", "1000000000000000.0", "1000000000000000.0", "float"},
        {"1e16", "1e+16", "1e+16", "float"},
        {"\"abc\"", "'abc'", "abc", "str"},
        {"\"it's\"", "\"it's\"", "it's", "str"},
        {"\"tab\\there\"", "'tab\\there'", "tab\there", "str"},
        {"[1, 2.0, \"x\"]", "[1, 2.0, 'x']", "[1, 2.0, 'x']", "list"},
        {"{\"a\": [1, 2.0, \"it's\", null, true], \"b\": {}}", "{'a': [1, 2.0, \"it's\", None, True], 'b': {}}",
         "{'a': [1, 2.0, \"it's\", None, True], 'b': {}}", "dict"},
    };
    for (const auto& c : cases) {
        // Both JSON types of the cores: key order kept and sorted.
        EXPECT_EQ(repr(Json::parse(c.json)), c.repr);
        // The dict's keys are already in sorted order, so sorted and insertion-ordered objects
        // must print alike.
        EXPECT_EQ(str(nlohmann::json::parse(c.json)), c.str);
        EXPECT_STREQ(type_name(Json::parse(c.json).type()), c.type);
    }
}

}  // namespace
