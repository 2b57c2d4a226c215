// White space as str.strip() and str.split() see it; the expectations are
// what the interpreter gives for the same UTF-8 text (undecodable bytes as
// surrogate escapes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pyrules/space.h"

using namespace orvane::pyrules;

namespace {

std::string s(const char* text, std::size_t n) { return std::string(text, n); }

TEST(StrStrip, StripsWhatTheInterpreterStrips) {
    const std::pair<std::string, std::string> cases[] = {
        {" \x09\x0a\x0b\x0c\x0d\x1c\x1d\x1e\x1f" "a b\x1f ", "a b"},
        {"   ", ""},
        // NUL, 0x1B and 0x7F are not white space to the interpreter.
        {s("\x00x\x1b", 3), s("\x00x\x1b", 3)},
        {"\x7f", "\x7f"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},
        {"\xc2\x85x\xe2\x80\xa9", "x"},
        {"\xe1\x9a\x80 \xe2\x81\x9fy", "y"},
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is no white space
        {"\xff x \xff", "\xff x \xff"},      // nor is an undecodable byte
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip(in), want) << in;
}

TEST(StrSplit, SplitsOnEveryWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split("a  b\x1c" "c\xc2\xa0" "d"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(split("max 100000\n"), (V{"max", "100000"}));
    EXPECT_EQ(split("\xff\xe2\x80\x80z"), (V{"\xff", "z"}));
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split(" \x1f "), V{});
}

TEST(StrStrip, LowerAfterStrip) {
    EXPECT_EQ(strip_lower("  OFF "), "off");
    EXPECT_EQ(strip_lower("\x1cNo\xc2\xa0"), "no");
}

TEST(NumberSpace, OnlyTheCSetInAscii) {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_c_space(c)) << int(c);
    for (unsigned char c = 0x1C; c <= 0x1F; ++c) {
        EXPECT_FALSE(is_c_space(c)) << int(c);
        EXPECT_TRUE(is_space(c)) << int(c);
    }
}

}  // namespace
