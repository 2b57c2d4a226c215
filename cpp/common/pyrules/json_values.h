#pragma once
// Parsed JSON values as the interpreter would hold them after reading the
// same text with its json module: the type names, str() and repr() that
// messages show, and int() of a setting (numbers truncate toward zero,
// decimal integer text is read as numbers.h reads it, other values are
// refused with the interpreter's messages).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace orvane::pyrules {

// type(x).__name__ of the value the json module gives: "NoneType", "bool",
// "int", "float", "str", "list" or "dict".
const char* type_name(nlohmann::json::value_t type);

// repr(x) and str(x) (a text as it is, anything else its repr).
template <class Json>
std::string repr(const Json& x);
template <class Json>
std::string str(const Json& x);

// int(x); throws ValueError / TypeError with the interpreter's texts, and
// ValueError "integer too large: ..." for a number beyond int64.
template <class Json>
std::int64_t int_of(const Json& x);

// int(text), throwing as int_of does.
std::int64_t int_of_text(const std::string& text);

}  // namespace orvane::pyrules
