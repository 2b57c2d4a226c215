/*
 * Gives parsed JSON values the interpreter's repr(), str() and int() behaviour, for both JSON
 * types the cores use. repr recurses through arrays and objects, and it quotes text with
 * quote_literal and prints floats with float_repr. int_of dispatches on the stored type and routes
 * text through parse_int. It refuses null, arrays and objects with TypeError.
 */
#include "common/pyrules/json_values.h"

#include <cmath>
#include <limits>

#include "common/pyrules/errors.h"
#include "common/pyrules/numbers.h"
#include "common/pyrules/repr.h"

namespace orvane::pyrules {

using value_t = nlohmann::json::value_t;

// Signed and unsigned integers both name "int", since the json module has a single integer type.
// Any other kind is named "object".
const char* type_name(value_t type) {
    switch (type) {
        case value_t::null: return "NoneType";
        case value_t::boolean: return "bool";
        case value_t::number_integer:
        case value_t::number_unsigned: return "int";
        case value_t::number_float: return "float";
        case value_t::string: return "str";
        case value_t::array: return "list";
        case value_t::object: return "dict";
        default: return "object";
    }
}

template <class Json>
std::string repr(const Json& x) {
    switch (x.type()) {
        case value_t::null: return "None";
        // Booleans print capitalised, as True and False.
        case value_t::boolean: return x.template get<bool>() ? "True" : "False";
        case value_t::number_integer: return std::to_string(x.template get<std::int64_t>());
        case value_t::number_unsigned: return std::to_string(x.template get<std::uint64_t>());
        // A float keeps its float look, so 5.0 prints "5.0" and 1e16 prints "1e+16".
        case value_t::number_float: return float_repr(x.template get<double>());
        case value_t::string: return quote_literal(x.template get_ref<const std::string&>());
        case value_t::array: {
            std::string s = "[";
            bool first = true;
            for (const auto& e : x) {
                if (!first) s += ", ";
                first = false;
                s += repr(e);
            }
            return s + "]";
        }
        case value_t::object: {
            std::string s = "{";
            bool first = true;
            // Keys are always text, so each is quoted. The order is the container's own: insertion
            // order for ordered_json, sorted for json.
            for (const auto& [k, v] : x.items()) {
                if (!first) s += ", ";
                first = false;
                s += quote_literal(k);
                s += ": ";
                s += repr(v);
            }
            return s + "}";
        }
        // Reached only for kinds with no interpreter counterpart, such as binary or discarded
        // values.
        default: return "?";
    }
}

template <class Json>
std::string str(const Json& x) {
    // A text comes back bare, without quotes. Every other value gives its repr, so null prints
    // None.
    if (x.is_string()) return x.template get<std::string>();
    return repr(x);
}

std::int64_t int_of_text(const std::string& text) {
    const std::optional<IntText> v = parse_int(text);
    // A text that is no integer gets the int() literal message. An integer beyond int64 gets
    // "integer too large" rather than a saturated value.
    if (!v) throw ValueError(int_literal_error(text));
    if (v->saturated) throw ValueError("integer too large: " + quote_literal(text));
    return v->value;
}

template <class Json>
std::int64_t int_of(const Json& x) {
    switch (x.type()) {
        // True counts as 1 and false as 0, as int(True) does.
        case value_t::boolean: return x.template get<bool>() ? 1 : 0;
        case value_t::number_integer: return x.template get<std::int64_t>();
        case value_t::number_unsigned: {
            const auto u = x.template get<std::uint64_t>();
            // The parser stores values above 2^63-1 as unsigned; they are refused here instead of
            // wrapping negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ValueError("integer too large: " + std::to_string(u));
            return static_cast<std::int64_t>(u);
        }
        case value_t::number_float: {
            const double d = x.template get<double>();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            // Truncation goes toward zero: 2.9 gives 2, and -2.9 gives -2.
            const double t = std::trunc(d);
            // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded
            // because 2^63 does not fit in int64, while -2^63 does.
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
                throw ValueError("integer too large: " + float_repr(d));
            return static_cast<std::int64_t>(t);
        }
        case value_t::string: return int_of_text(x.template get_ref<const std::string&>());
        default:
            // Null, arrays and objects land here; int of a list ends the message with "not
            // 'list'".
            throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            type_name(x.type()) + "'");
    }
}

// The two JSON types of the cores: key order kept (asset packs) and sorted
// (bundle manifests).
template std::string repr(const nlohmann::json&);
template std::string repr(const nlohmann::ordered_json&);
template std::string str(const nlohmann::json&);
template std::string str(const nlohmann::ordered_json&);
template std::int64_t int_of(const nlohmann::json&);
template std::int64_t int_of(const nlohmann::ordered_json&);

}  // namespace orvane::pyrules
