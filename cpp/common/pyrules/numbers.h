#pragma once
// Text read as a number the way the interpreter's int() and float() read a
// str. Both first turn the text into ASCII: a Unicode space becomes a blank
// and a decimal digit of any script its ASCII digit, while any other
// character outside ASCII makes the text no number. Then the ASCII white
// space around the number is skipped (the C set: the separators 0x1C..0x1F
// are not white space here, unlike for str.strip()), a sign is allowed, and
// single underscores may stand between digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::pyrules {

struct IntText {
    std::int64_t value;  // saturated at the int64 bounds
    bool saturated;      // the number lies beyond them
};

// int(text) with base 10; nullopt when the text is not an integer.
std::optional<IntText> parse_int(std::string_view text);

// The ValueError text of int(text) with base 10 for a text it refuses
// ("invalid literal for int() with base 10: " and the text's repr, cut to
// 200 characters as the interpreter cuts it).
std::string int_literal_error(std::string_view text);

// float(text): decimal and exponent forms, "inf", "infinity" and "nan" in
// any case; nullopt when the text is not a number. Out-of-range values
// become infinity or zero, as float() makes them.
std::optional<double> parse_float(std::string_view text);

}  // namespace orvane::pyrules
