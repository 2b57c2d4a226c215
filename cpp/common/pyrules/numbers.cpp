#include "common/pyrules/numbers.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "common/pyrules/repr.h"
#include "common/pyrules/space.h"
#include "common/pyrules/utf8.h"

namespace orvane::pyrules {
namespace {

// Code points of the digit zero of every script whose ten decimal digits
// the interpreter reads (Unicode 14, as its unicodedata has them); each run
// of ten is contiguous.
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,   0xce6,
    0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,  0x19d0,
    0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,  0xa9f0,
    0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450,
    0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60, 0x16ac0,
    0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

std::optional<char> ascii_digit(char32_t c) {
    for (char32_t zero : kDigitZeros)
        if (c >= zero && c < zero + 10) return static_cast<char>('0' + (c - zero));
    return std::nullopt;
}

// The text as the number readers see it: ASCII kept, Unicode spaces as
// blanks, decimal digits of other scripts as ASCII digits; nullopt for any
// other character (an undecodable byte included).
std::optional<std::string> ascii_number_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else if (std::size_t n = unicode_space_at(text.substr(i))) {
            out += ' ';
            i += n;
        } else {
            const std::optional<char32_t> c = next_char(text, i);
            const std::optional<char> d = c ? ascii_digit(*c) : std::nullopt;
            if (!d) return std::nullopt;
            out += *d;
        }
    }
    return out;
}

// What both readers parse: the ASCII text without the white space around it;
// nullopt when the text holds a character that no number can.
std::optional<std::string> number_body(std::string_view text) {
    std::optional<std::string> s = ascii_number_text(text);
    if (!s) return std::nullopt;
    std::size_t b = 0, e = s->size();
    while (b < e && is_c_space(static_cast<unsigned char>((*s)[b]))) ++b;
    while (e > b && is_c_space(static_cast<unsigned char>((*s)[e - 1]))) --e;
    return s->substr(b, e - b);
}

// Takes a leading sign off `s`; true when it was a minus.
bool take_sign(std::string_view& s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    return negative;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, from s[i]; appended to `out`
// without the underscores. False when there is no digit at s[i].
bool digit_run(std::string_view s, std::size_t& i, std::string& out) {
    if (i >= s.size() || !is_digit(s[i])) return false;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return true;
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != lower[i]) return false;
    }
    return true;
}

double c_strtod(const std::string& s) {
    // The decimal point must not follow the process locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<IntText> parse_int(std::string_view text) {
    const std::optional<std::string> body = number_body(text);
    if (!body) return std::nullopt;
    std::string_view s = *body;
    const bool negative = take_sign(s);
    std::string digits;
    std::size_t i = 0;
    if (!digit_run(s, i, digits) || i != s.size()) return std::nullopt;
    // The magnitude is kept unsigned so that the int64 minimum fits.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t mag = 0;
    bool beyond = false;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (mag > (kLimit - d) / 10) {
            beyond = true;
            break;
        }
        mag = mag * 10 + d;
    }
    if (negative) {
        if (beyond || mag > kLimit) return IntText{std::numeric_limits<std::int64_t>::min(), true};
        return IntText{mag == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag),
                       false};
    }
    if (beyond || mag >= kLimit) return IntText{std::numeric_limits<std::int64_t>::max(), true};
    return IntText{static_cast<std::int64_t>(mag), false};
}

std::string int_literal_error(std::string_view text) {
    return "invalid literal for int() with base 10: " + std::string(first_chars(quote_literal(text), 200));
}

std::optional<double> parse_float(std::string_view text) {
    const std::optional<std::string> body = number_body(text);
    if (!body) return std::nullopt;
    std::string_view s = *body;
    const bool negative = take_sign(s);
    if (iequals(s, "inf") || iequals(s, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(s, "nan")) return negative ? -std::nan("") : std::nan("");

    std::string clean;
    std::size_t i = 0;
    const bool int_digits = digit_run(s, i, clean);
    bool frac_digits = false;
    if (i < s.size() && s[i] == '.') {
        clean.push_back(s[i++]);
        frac_digits = digit_run(s, i, clean);
    }
    if (!int_digits && !frac_digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
        if (!digit_run(s, i, clean)) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const double v = c_strtod(clean);
    return negative ? -v : v;
}

}  // namespace orvane::pyrules
