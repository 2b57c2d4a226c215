#include "model_host/bundle/text_forms.h"

#include <limits>

#include "common/py_space.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/utf8.h"

namespace orvane::model_host {
namespace {

// Characters outside ASCII that a repr escapes: controls, separators other
// than the plain blank, format characters, surrogates and private use.
bool printable(char32_t c) {
    // ASCII controls and DEL are unprintable, and the rest of ASCII is printable.
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    // Covers the C1 controls U+0080..U+009F, the no-break space U+00A0 and the soft hyphen U+00AD.
    if (c <= 0xA0 || c == 0xAD) return false;
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
        (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
        (c >= 0xFFF9 && c <= 0xFFFB))
        return false;
    if (c >= 0x600 && c <= 0x605) return false;
    if (c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
    // One range takes both the surrogates U+D800..U+DFFF and the private-use block U+E000..U+F8FF.
    if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates, private use
    // Everything from U+E0000 upward counts as unprintable.
    if (c >= 0xE0000) return false;                // tags, private use planes
    return true;
}

// Writes the low `digits` nibbles of c in lowercase, most significant first. For example, c =
// 0xDC80 with 4 digits gives "dc80".
void append_hex(std::string& out, char32_t c, int digits) {
    static const char* hex = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out += hex[(c >> (4 * i)) & 0xF];
}

// Decodes the valid UTF-8 sequence at s[i] and steps past it.
char32_t decode_at(std::string_view s, size_t& i) {
    // Precondition: the caller has already found no fault at s[i], so every continuation byte this
    // reads exists.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
    // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

}  // namespace

std::string quote_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // For example, it's is quoted as "it's". Text holding both kinds of quote keeps single quotes
    // and escapes each '.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    size_t i = 0;
    while (i < text.size()) {
        // Undecodable bytes become the lone surrogates U+DC80..U+DCFF.
        // A sequence is at most 4 bytes, so a window of 4 tells whether the
        // one at i decodes.
        auto fault = find_utf8_fault(text.substr(i, 4));
        char32_t c;
        size_t start = i;
        if (fault && fault->start == 0) {
            c = 0xDC00 + static_cast<unsigned char>(text[i]);
            ++i;
        } else {
            c = decode_at(text, i);
        }
        // Only the chosen quote is escaped; the other kind of quote passes through as a printable
        // character.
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
            // Copies the original bytes of the sequence, so a printable multibyte character stays
            // as UTF-8 rather than being escaped.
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

std::optional<std::int64_t> parse_int_literal(std::string_view text) {
    std::string_view s = strip_py_space(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare sign or empty text is not an integer, for example "" or "-".
    if (s.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    bool saturated = false;
    bool prev_digit = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // Only between two digits.
            if (!prev_digit || i + 1 == s.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        prev_digit = true;
        const int d = c - '0';
        // This is v*10+d > max rearranged so that it cannot overflow. Once saturated, the
        // remaining characters are still validated but no longer accumulated.
        if (!saturated && v > (kMax - d) / 10) saturated = true;
        if (!saturated) v = v * 10 + d;
    }
    // For example, "-9223372036854775808" saturates and returns INT64_MIN, which is its exact
    // value.
    if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    return negative ? -v : v;
}

std::int64_t parse_int_or_throw(std::string_view text) {
    if (auto v = parse_int_literal(text)) return *v;
    // The message quotes the text as given, including any whitespace that was trimmed for parsing.
    throw BadValue("invalid literal for int() with base 10: " + quote_literal(text));
}

}  // namespace orvane::model_host
