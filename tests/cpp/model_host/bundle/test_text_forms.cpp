/*
 * Checks the text helpers against the interpreter's conventions: quote_literal must quote and
 * escape as Python's repr does, parse_int_literal and parse_int_or_throw must take the forms int()
 * takes, and find_utf8_fault must report the byte span and reason a strict UTF-8 decoder gives.
 * Each test walks a table of input and wanted output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "model_host/bundle/errors.h"
#include "model_host/bundle/text_forms.h"
#include "model_host/bundle/utf8.h"

using namespace orvane::model_host;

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
}

TEST(ParseIntLiteral, AcceptsWhatIntAccepts) {
    // A sign, surrounding whitespace and single underscores between digits are accepted; text past
    // the int64 range saturates to its max or min instead of failing.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"12", 12},       {" 12\n", 12},   {"+7", 7},         {"-3", -3},       {"007", 7},
        {"1_000", 1000},  {"0", 0},        {"", std::nullopt}, {" ", std::nullopt},
        {"1.5", std::nullopt},  {"abc", std::nullopt}, {"1__0", std::nullopt},
        {"_1", std::nullopt},   {"1_", std::nullopt},  {"+", std::nullopt},
        {"- 1", std::nullopt},  {"0x10", std::nullopt},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_int_literal(in), want) << "'" << in << "'";
}

TEST(ParseIntLiteral, ErrorMessageQuotesTheText) {
    try {
        parse_int_or_throw("six");
        FAIL();
    } catch (const BadValue& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'six'");
    }
}

TEST(Utf8, FaultPositionsOfAStrictDecoder) {
    struct Case {
        std::string bytes;
        size_t start, end;
        std::string reason;
    } cases[] = {
        {"\x80", 0, 1, "invalid start byte"},
        {"a\xc0\x80", 1, 2, "invalid start byte"},           // overlong lead
        {"\xe0\x80\x80", 0, 1, "invalid continuation byte"},  // overlong
        {"\xe2\x82x", 0, 2, "invalid continuation byte"},
        {"\xf4\x90\x80\x80", 0, 1, "invalid continuation byte"},  // above U+10FFFF
        {"\xf0\x9f\x98", 0, 3, "unexpected end of data"},
        {"\xf5", 0, 1, "invalid start byte"},
    };
    // The span covers the lead byte and any continuation bytes that were valid: e2 82 then x gives
    // 0..2, while e0 80 gives 0..1 because 80 already makes the sequence overlong.
    for (const auto& c : cases) {
        auto f = find_utf8_fault(c.bytes);
        ASSERT_TRUE(f) << c.reason;
        EXPECT_EQ(f->start, c.start);
        EXPECT_EQ(f->end, c.end);
        EXPECT_EQ(f->reason, c.reason);
    }
    // U+FFFF (ef bf bf) and a complete four-byte sequence are valid and give no fault.
    EXPECT_FALSE(find_utf8_fault("plain \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf"));
}
