// repr() of texts, floats, lists and shapes, as the interpreter writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pyrules/repr.h"

using namespace orvane::pyrules;

namespace {

// Each pair is an input and the exact text quote_literal must return. The streamed message names
// the expected text so a failing case can be found. The cases cover choosing the other quote when
// the text holds one kind, escaping a backslash and control bytes, non-ASCII text kept or escaped,
// an undecodable byte, and the empty string.
TEST(QuoteLiteral, MatchesPythonRepr) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/stage", "'/tmp/stage'"},
        {" it's ", "\" it's \""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {"bell\x07 del\x7f", "'bell\\x07 del\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"nb\xc2\xa0sp", "'nb\\xa0sp'"},
        {"zw\xe2\x80\x8bsp", "'zw\\u200bsp'"},
        {"raw\xff", "'raw\\udcff'"},
        {"", "''"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quote_literal(in), want) << want;
    // list_repr quotes each element by the same rules and joins them with a comma and a space
    // inside brackets, so the second element takes double quotes; an empty list gives bare
    // brackets.
    EXPECT_EQ(list_repr({"a", "it's"}), "['a', \"it's\"]");
    EXPECT_EQ(list_repr({}), "[]");
}

TEST(FloatRepr, ShortestDigitsInPythonsLayout) {
    const std::pair<double, const char*> cases[] = {
        {5.0, "5.0"}, {4.5, "4.5"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
        {1e-5, "1e-05"}, {0.0001, "0.0001"}, {-2.5e-7, "-2.5e-07"}, {123456789.125, "123456789.125"},
        {1.0 / 3.0, "0.3333333333333333"}, {-0.0, "-0.0"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"}, {1.2345678901234568e17, "1.2345678901234568e+17"}};
    for (auto [v, want] : cases) EXPECT_EQ(float_repr(v), want);
}

TEST(ShapeText, TupleOfSizes) {
    EXPECT_EQ(shape_text({}), "()");
    EXPECT_EQ(shape_text({3}), "(3,)");
    EXPECT_EQ(shape_text({3, 256}), "(3, 256)");
}

}  // namespace
