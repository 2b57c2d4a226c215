#pragma once
// Texts as the host's Python callers print them: strict UTF-8 reading, slices
// by character, and quoted forms of names in log lines and refusals.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

// The code point at s[i], advancing i past it; -1 (advancing one byte) for a
// byte that starts no valid sequence (overlong forms and surrogates included).
long utf8_next(std::string_view s, size_t& i);

// None when `s` is valid UTF-8, else the decoder's complaint naming the byte
// and its position (counted from `base`).
std::optional<std::string> utf8_error(std::string_view s, size_t base = 0);

// The first `n` characters of `s` (the whole text when shorter).
std::string utf8_prefix(std::string_view s, size_t n);

// The interpreter's representation of a text: single quotes, or double quotes
// when the text holds a single quote and no double quote; backslashes, the
// chosen quote and unprintable characters escaped. Bytes that are not UTF-8
// show as the surrogate escapes a file-system name decodes to.
std::string py_quoted(std::string_view text);

// "[" + each name quoted, separated by ", " + "]".
std::string py_quoted_list(const std::vector<std::string>& names);

}  // namespace orvane::model_host
