#pragma once
// Quoted forms of text for log lines and messages, written the way the host's
// users read them elsewhere: single quotes unless the text holds a single
// quote and no double quote, with backslashes, the quote and characters that
// cannot be printed escaped.  Bytes that are not UTF-8 are written as the
// surrogate escapes \udcXX.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

std::string quoted(std::string_view utf8);
// "['a', 'b']" for a list of texts; "[]" when empty.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace orvane::model_host
