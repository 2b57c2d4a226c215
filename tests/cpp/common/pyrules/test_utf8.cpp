// Strict UTF-8 decoding with the interpreter's fault positions and texts,
// and text holding undecodable bytes read as surrogate escapes.
#include <gtest/gtest.h>

#include <string>

#include "common/pyrules/utf8.h"

using namespace orvane::pyrules;

namespace {

// Each case gives the half-open byte span [start, end) of the first fault find_utf8_fault reports,
// its reason, and the full message decode_error_text builds from bytes and fault. A one-byte span
// names that byte in hex and its position; a longer span names only the first-to-last position
// range.
TEST(Utf8, FaultsAndTextsOfTheStrictDecoder) {
    struct Case {
        std::string bytes;
        size_t start, end;
        std::string reason, text;
    } cases[] = {
        {"\x80", 0, 1, "invalid start byte", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
        {"a\xc0\x80", 1, 2, "invalid start byte",  // overlong lead
         "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
        {"\xe0\x80\x80", 0, 1, "invalid continuation byte",  // overlong
         "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
        {"\xe2\x82x", 0, 2, "invalid continuation byte",
         "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xf4\x90\x80\x80", 0, 1, "invalid continuation byte",  // above U+10FFFF
         "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\xf0\x9f\x98", 0, 3, "unexpected end of data",
         "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
        {"\xf5", 0, 1, "invalid start byte", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
        {"{\"\xed\xa0\x80\": 1}", 2, 3, "invalid continuation byte",  // a surrogate
         "'utf-8' codec can't decode byte 0xed in position 2: invalid continuation byte"},
    };
    for (const auto& c : cases) {
        auto f = find_utf8_fault(c.bytes);
        // ASSERT ends the test when no fault is found, before *f would be dereferenced.
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->start, c.start) << c.text;
        EXPECT_EQ(f->end, c.end) << c.text;
        EXPECT_EQ(f->reason, c.reason);
        EXPECT_EQ(decode_error_text(c.bytes, *f), c.text);
    }
    // Well-formed multibyte sequences of several lengths give an empty optional.
    EXPECT_FALSE(find_utf8_fault("plain \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf"));
}

// first_chars counts each undecodable byte as one character, as the n=3 and n=6 cases show, and an
// n past the character count returns the whole string.
TEST(Utf8, SlicesByCharacterWithUndecodableBytesAsCharacters) {
    const std::string s = "a\xc3\xa9\xff\xf0\x9f\x98\x80" "b\xe2\x82";
    const std::pair<size_t, std::string> cases[] = {
        {0, ""},
        {1, "a"},
        {2, "a\xc3\xa9"},
        {3, "a\xc3\xa9\xff"},
        {4, "a\xc3\xa9\xff\xf0\x9f\x98\x80"},
        {6, "a\xc3\xa9\xff\xf0\x9f\x98\x80" "b\xe2"},
        {20, s},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(first_chars(s, n), want) << n;
    // next_char moves i past what it reads; at an undecodable byte it returns nullopt and steps
    // one byte, here from 3 to 4, so reading can go on.
    size_t i = 1;
    EXPECT_EQ(next_char(s, i), U'\u00e9');
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(next_char(s, i), std::nullopt);
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(next_char(s, i), U'\U0001F600');
}

}  // namespace
