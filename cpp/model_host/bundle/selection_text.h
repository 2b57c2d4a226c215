#pragma once
// Texts as the host's Python callers print them: slices by character and the
// list form of names in refusals.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

// The code point at s[i], advancing i past it; -1 (advancing one byte) for a
// byte that starts no valid sequence (overlong forms and surrogates included).
long utf8_next(std::string_view s, size_t& i);

// The first `n` characters of `s` (the whole text when shorter).
std::string utf8_prefix(std::string_view s, size_t n);

// "[" + each name as a quoted literal, separated by ", " + "]".
std::string py_quoted_list(const std::vector<std::string>& names);

}  // namespace orvane::model_host
