#pragma once
// White space as the interpreter sees it in text (a str decoded from UTF-8).
// There are two sets. str.isspace(), which str.strip() and str.split() use,
// holds the ASCII separators 0x1C..0x1F besides the C white space. The number
// conversions int() and float() skip only the C white space of ASCII (see
// numbers.h). Both hold the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), here in UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pyrules {

// str.isspace() of an ASCII character.
bool is_space(unsigned char c);

// C isspace() of the "C" locale: the ASCII white space that int() and
// float() skip.
bool is_c_space(unsigned char c);

// Bytes of the Unicode (non-ASCII) space that begins / ends `s`; 0 when none.
std::size_t unicode_space_at(std::string_view s);
std::size_t unicode_space_before_end(std::string_view s);

// str.strip(): `s` without the white space around it.
std::string_view strip(std::string_view s);

// str.split() without arguments: the runs of `s` between white space.
std::vector<std::string_view> split(std::string_view s);

// s.strip().lower(), for switch-like settings; letters outside ASCII keep
// their case.
std::string strip_lower(std::string_view s);

}  // namespace orvane::pyrules
