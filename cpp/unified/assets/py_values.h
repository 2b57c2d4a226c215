#pragma once
// Python's value rules applied to parsed JSON settings: the integer conversion
// int(x) (numbers truncate toward zero, decimal integer text is parsed, other
// values are refused with Python's messages) and the text str(x) that
// messages show (None, True, shortest round-trip floats such as 5.0 or 1e-05).
#include <nlohmann/json.hpp>
#include <string>

namespace orvane::unified {

using Json = nlohmann::ordered_json;

// int(x); throws ValueError / TypeError with Python's texts.
long long py_int(const Json& x);
// int(text): decimal integer text with optional sign, surrounding whitespace
// and single underscores between digits.
long long py_int_text(const std::string& s);
// str(x) of the value Python's JSON reader would give.
std::string py_str(const Json& x);
// repr(float(d)).
std::string py_float_repr(double d);
// The Python type name of the value Python's JSON reader would give.
const char* py_type_name(const Json& x);

}  // namespace orvane::unified
