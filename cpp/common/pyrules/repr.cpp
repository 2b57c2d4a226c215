#include "common/pyrules/repr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "common/pyrules/utf8.h"

namespace orvane::pyrules {
namespace {

// Characters outside ASCII that a repr escapes: controls, separators other
// than the plain blank, format characters, surrogates and private use.
bool printable(char32_t c) {
    // ASCII controls and DEL are escaped, and every other ASCII character prints as it is.
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    // The C1 controls, the no-break space and the soft hyphen are escaped.
    if (c <= 0xA0 || c == 0xAD) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
        (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
        (c >= 0xFFF9 && c <= 0xFFFB))
        return false;
    if (c >= 0x600 && c <= 0x605) return false;
    if (c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
    if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates, private use
    if (c >= 0xE0000) return false;                // tags, private use planes
    return true;
}

void append_hex(std::string& out, char32_t c, int digits) {
    static const char* hex = "0123456789abcdef";
    // Writes the low 4*digits bits of c as lowercase hex, most significant first; 0x7F with two
    // digits gives "7f".
    for (int i = digits - 1; i >= 0; --i) out += hex[(c >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // "it's" has a single quote and no double quote, so it prints in double quotes. A text with
    // both kinds keeps single quotes and escapes its single quotes.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    size_t i = 0;
    while (i < text.size()) {
        // Undecodable bytes become the lone surrogates U+DC80..U+DCFF.
        const size_t start = i;
        const std::optional<char32_t> decoded = next_char(text, i);
        const char32_t c = decoded ? *decoded : 0xDC00 + static_cast<unsigned char>(text[start]);
        // Only the quote in use is escaped; the other kind of quote prints unchanged.
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (printable(c)) {
            // Printable characters are copied as their original UTF-8 bytes, not re-encoded.
            out.append(text.substr(start, i - start));
        } else if (c < 0x100) {
            out += "\\x";
            append_hex(out, c, 2);
        } else if (c < 0x10000) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            out += "\\U";
            append_hex(out, c, 8);
        }
    }
    out += quote;
    return out;
}

std::string list_repr(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k) out += ", ";
        out += quote_literal(texts[k]);
    }
    return out + "]";
}

std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string s = "(";
    for (size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ", ";
        s += std::to_string(shape[k]);
    }
    // A one-element tuple needs a trailing comma, so a shape of {3} prints "(3,)".
    if (shape.size() == 1) s += ",";
    return s + ")";
}

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then Python's layout: plain notation for
    // decimal exponents -4 .. 15, scientific otherwise.
    char buf[64];
    // For 0.0001 this gives "1e-04", which the code below splits into digits "1" and exponent -4.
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
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            if (static_cast<int>(digits.size()) <= exp + 1) {
                // Too few digits for the integer places are padded with zeros. 1.5e3 gives digits
                // "15" and exp 3, hence "1500.0".
                out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
            } else {
                // Otherwise the point goes after exp+1 digits, so 1.25e1 gives "12.5".
                out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
            }
        } else {
            // A negative exponent is written with leading zeros: exp -4 puts three zeros after
            // "0.", giving "0.0001".
            out = "0." + std::string(-exp - 1, '0') + digits;
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char e[16];
        // The exponent carries a sign and at least two digits, so 1e16 gives "1e+16" and 1e-5
        // gives "1e-05".
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return neg ? "-" + out : out;
}

}  // namespace orvane::pyrules
