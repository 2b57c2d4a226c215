#pragma once
// repr() of the interpreter's values, as messages and log lines show them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pyrules {

// repr() of a str given as UTF-8, undecodable bytes standing for the surrogate
// escapes \udc80..\udcff: single quotes, or double quotes when it holds a
// single quote and no double quote; backslashes, the chosen quote and
// unprintable characters escaped.
std::string quote_literal(std::string_view text);

// repr() of a list of str: "['a', 'b']".
std::string list_repr(const std::vector<std::string>& texts);

// repr() of a float: the shortest digits that read back to it, in plain
// notation for decimal exponents -4 .. 15 and scientific otherwise ("5.0",
// "1e-05", "1e+16", "inf", "nan").
std::string float_repr(double d);

// repr() of a tuple of sizes, as an array's shape prints: "()", "(3,)",
// "(3, 256)".
std::string shape_text(const std::vector<std::size_t>& shape);

}  // namespace orvane::pyrules
