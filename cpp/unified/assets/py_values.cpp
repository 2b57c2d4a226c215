/*
 * Applies Python's int(), str() and repr() rules to nlohmann ordered JSON values, so that
 * conversions of settings and the texts in error messages match what the Python implementation
 * produced. Numbers, booleans and decimal text become long long, with range and format checks that
 * use Python's wording. Floats are printed from their shortest round-trip digits in Python's
 * layout. Containers are printed recursively through py_repr.
 */
#include "unified/assets/py_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "unified/errors.h"

namespace orvane::unified {

// Signed and unsigned JSON integers both map to "int", as Python's JSON reader gives one int type
// for both.
const char* py_type_name(const Json& x) {
    switch (x.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "object";
    }
}

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Accepts surrounding whitespace made of the six ASCII characters in is_space, one optional sign,
// and digits with single underscores between them.
long long py_int_text(const std::string& s) {
    auto bad = [&]() {
        return ValueError("invalid literal for int() with base 10: '" + s + "'");
    };
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    if (a == b) throw bad();
    bool neg = false;
    if (s[a] == '+' || s[a] == '-') { neg = s[a] == '-'; ++a; }
    if (a == b) throw bad();
    unsigned long long v = 0;
    bool prev_digit = false;
    for (std::size_t i = a; i < b; ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore needs a digit on each side: "1_000" is accepted, while "_1", "1__0"
            // and "1_" are rejected.
            if (!prev_digit || i + 1 >= b || s[i + 1] < '0' || s[i + 1] > '9') throw bad();
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') throw bad();
        prev_digit = true;
        unsigned d = static_cast<unsigned>(c - '0');
        // The overflow test runs before the multiply. Accumulating in unsigned lets the magnitude
        // of the long long minimum fit.
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10)
            throw ValueError("integer too large: '" + s + "'");
        v = v * 10 + d;
    }
    const unsigned long long lim = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (neg) {
        if (v > lim + 1) throw ValueError("integer too large: '" + s + "'");
        // lim + 1 is the magnitude of the minimum, so that value is returned directly; negating it
        // as a long long would overflow.
        return v == lim + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
    }
    if (v > lim) throw ValueError("integer too large: '" + s + "'");
    return static_cast<long long>(v);
}

long long py_int(const Json& x) {
    switch (x.type()) {
        // Like Python, True converts to 1 and False to 0.
        case Json::value_t::boolean: return x.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return x.get<long long>();
        case Json::value_t::number_unsigned: {
            auto u = x.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                throw ValueError("integer too large: " + std::to_string(u));
            return static_cast<long long>(u);
        }
        case Json::value_t::number_float: {
            double d = x.get<double>();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
            double t = std::trunc(d);
            // The check runs on the truncated value, so -2.7 becomes -2; 2^63 itself is rejected
            // because it is one past the largest long long.
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
                throw ValueError("integer too large: " + py_float_repr(d));
            return static_cast<long long>(t);
        }
        case Json::value_t::string: return py_int_text(x.get<std::string>());
        default:
            throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            py_type_name(x) + "'");
    }
}

std::string py_float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then Python's layout: plain notation for
    // decimal exponents -4 .. 15, scientific otherwise.
    char buf[64];
    // to_chars with no precision gives the shortest digits that round-trip; for example 123.0
    // becomes "1.23e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Worked cases: 123.0 has digits "123" and exponent 2, giving "123" + "" + ".0" = "123.0"; 1.5
    // gives "1.5"; 0.001 has exponent -3, giving "0." + "00" + "1" = "0.001".
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            if (static_cast<int>(digits.size()) <= exp + 1) {
                out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
            }
        } else {
            out = "0." + std::string(-exp - 1, '0') + digits;
        }
    } else {
        // Worked cases: 1e-05 has digits "1" and exponent -5, giving "1e-05"; 1.5e16 gives
        // "1.5e+16", and the exponent always has at least two digits.
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return neg ? "-" + out : out;
}

// Declared ahead because py_str, defined first, needs it.
static std::string py_repr(const Json& x);

// Built by appending: GCC 12 takes `"'" + text` for an overlapping copy
// (-Wrestrict) once it is inlined here.
static std::string quoted(const std::string& text) {
    std::string s(1, '\'');
    s += text;
    s += '\'';
    return s;
}

std::string py_str(const Json& x) {
    // A top-level string is shown raw, while strings inside lists and objects are quoted by
    // py_repr.
    if (x.is_string()) return x.get<std::string>();
    return py_repr(x);
}

static std::string py_repr(const Json& x) {
    switch (x.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return x.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(x.get<long long>());
        case Json::value_t::number_unsigned: return std::to_string(x.get<unsigned long long>());
        case Json::value_t::number_float: return py_float_repr(x.get<double>());
        case Json::value_t::string: return quoted(x.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string s = "[";
            bool first = true;
            for (const auto& e : x) {
                if (!first) s += ", ";
                first = false;
                s += py_repr(e);
            }
            return s + "]";
        }
        case Json::value_t::object: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, v] : x.items()) {
                if (!first) s += ", ";
                first = false;
                // Keys come out in stored order, since ordered_json keeps insertion order.
                s += "'" + k + "': " + py_repr(v);
            }
            return s + "}";
        }
        // Covers the remaining JSON kinds, such as binary and discarded values.
        default: return "?";
    }
}

}  // namespace orvane::unified
