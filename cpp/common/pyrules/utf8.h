#pragma once
// UTF-8 as the interpreter decodes it: strict decoding with the fault
// positions and wording of its UnicodeDecodeError, and text that holds
// undecodable bytes read the way the surrogate-escape decoding of file
// names and the environment reads it (each such byte one character).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::pyrules {

struct Utf8Fault {
    std::size_t start;
    std::size_t end;
    const char* reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// The first fault in `bytes`, or nullopt when they are valid UTF-8 (no
// surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// str(UnicodeDecodeError) of the strict decoder failing on `bytes` at `fault`.
std::string decode_error_text(std::string_view bytes, const Utf8Fault& fault);

// The character that begins at s[i], stepping i past it; nullopt (stepping
// one byte) for a byte that begins no valid sequence.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i);

// text[:n] of a str: the bytes of its first n characters.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace orvane::pyrules
