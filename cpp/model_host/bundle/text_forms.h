#pragma once
// Text forms that the host's messages share with the Python side: quoted
// literals in log lines and integer settings read from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::model_host {

// `text` (UTF-8; invalid bytes shown as \udcXX escapes, as the environment's
// undecodable bytes appear in Python) as a quoted literal: single quotes, or
// double quotes when it holds a single quote and no double quote; backslashes,
// the chosen quote and unprintable characters escaped.
std::string quote_literal(std::string_view text);

// A decimal integer as int() reads it: surrounding whitespace, one sign and
// single underscores between digits allowed. Values beyond int64 saturate.
// nullopt when the text is not such an integer.
std::optional<std::int64_t> parse_int_literal(std::string_view text);

// parse_int_literal, throwing BadValue("invalid literal for int() with base
// 10: '<text>'") when the text is not an integer.
std::int64_t parse_int_or_throw(std::string_view text);

}  // namespace orvane::model_host
