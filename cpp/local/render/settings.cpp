#include "local/render/settings.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "common/py_space.h"

namespace orvane::local::settings {

namespace {

// Length of the white-space character at the start of `s` (0 when none): the
// characters the interpreter strips around a number, ASCII and, in UTF-8, the
// Unicode spaces.
size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (is_py_space(c)) return 1;
    static constexpr std::string_view kWide[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
        "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kWide)
        if (s.substr(0, w.size()) == w) return w.size();
    return 0;
}

size_t space_before_end(std::string_view s) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
        if (s.size() < n) break;
        if (space_at(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, appended to `out` without the
// underscores; returns false when the run is malformed or empty.
bool digit_part(std::string_view s, size_t& i, std::string& out) {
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

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

double c_strtod(const std::string& s) {
    // The decimal point must not follow the process locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
    while (size_t n = space_at(text)) text.remove_prefix(n);
    while (size_t n = space_before_end(text)) text.remove_suffix(n);
    if (text.empty()) return std::nullopt;

    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (iequals(text, "inf") || iequals(text, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(text, "nan")) return negative ? -std::nan("") : std::nan("");

    std::string clean;
    size_t i = 0;
    bool int_digits = digit_part(text, i, clean);
    bool frac_digits = false;
    if (i < text.size() && text[i] == '.') {
        clean.push_back(text[i++]);
        frac_digits = digit_part(text, i, clean);
    }
    if (!int_digits && !frac_digits) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) clean.push_back(text[i++]);
        if (!digit_part(text, i, clean)) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const double v = c_strtod(clean);
    return negative ? -v : v;
}

Quiet quiet_seconds(const std::optional<std::string>& env_value) {
    Quiet q{QuietStatus::Ok, 0.0, env_value.value_or(kQuietDefault)};
    const auto v = parse_float_text(q.text);
    if (!v) {
        q.status = QuietStatus::NotANumber;
    } else if (!std::isfinite(*v)) {
        q.status = QuietStatus::NotFinite;
    } else {
        q.seconds = *v;
    }
    return q;
}

}  // namespace orvane::local::settings
