#include "local/cache/cache_cap.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/env.h"

namespace orvane::local {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

bool is_decimal_number(std::string_view s) {
    size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_cache_gb(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double v = 0.0;
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (iequals(s, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        if (!is_decimal_number(s)) return std::nullopt;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (end != s.data() + s.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone on range errors: an exponent
            // too large is infinite, one too small rounds to zero.
            bool tiny = false;
            size_t e = s.find_first_of("eE");
            if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') tiny = true;
            v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
    }
    return negative ? -v : v;
}

std::int64_t cap_bytes_for(const std::optional<std::string>& setting, double default_gb) {
    double gb = default_gb;
    if (setting && !setting->empty()) {
        if (auto v = parse_cache_gb(*setting)) gb = *v;
    }
    if (0.0 > gb) gb = 0.0;
    // A cap that is not a number (nan, inf) would otherwise stop every sweep,
    // stale unpack directories included: fall back to the default instead.
    if (!std::isfinite(gb)) gb = default_gb;
    if (!std::isfinite(gb) || gb < 0.0) gb = kDefaultCacheGb;
    double bytes = gb * 1e9;
    constexpr double kLimit = 9223372036854775807.0;  // 2^63, not representable below
    if (!(bytes < kLimit)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

std::int64_t cache_cap_bytes(double default_gb) { return cap_bytes_for(env_get("ORVANE_AVATAR_CACHE_GB"), default_gb); }

}  // namespace orvane::local
