#include "model_host/host/command_line.h"

#include <cctype>
#include <limits>

namespace orvane::model_host {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(const std::string& s) {
    // Close to the interpreter's repr of a plain text: single quotes, with
    // backslashes and quotes escaped, so the message is unambiguous.
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::optional<std::int64_t> parse_base10(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    if (b == e) return std::nullopt;
    bool negative = false;
    if (text[b] == '+' || text[b] == '-') {
        negative = text[b] == '-';
        ++b;
    }
    if (b == e || !digit(text[b]) || !digit(text[e - 1])) return std::nullopt;
    // Magnitude kept as unsigned so that INT64_MIN is representable.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t mag = 0;
    bool saturated = false;
    for (std::size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '_') {
            if (!digit(text[i - 1]) || !digit(text[i + 1])) return std::nullopt;
            continue;
        }
        if (!digit(c)) return std::nullopt;
        if (!saturated) {
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (mag > (kLimit - d) / 10) {
                saturated = true;
            } else {
                mag = mag * 10 + d;
            }
        }
    }
    if (negative) {
        if (saturated || mag >= kLimit) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(mag);
    }
    if (saturated || mag >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(mag);
}

CommandLine scan_command_line(const std::vector<std::string>& argv) {
    CommandLine cl;
    std::size_t i = 1;
    while (i < argv.size()) {
        const std::string& a = argv[i];
        const bool has_next = i + 1 < argv.size();
        if (a == "render-stream") {
            i += 1;
        } else if (a == "--engine" && has_next) {
            cl.engine = argv[i + 1];
            i += 2;
        } else if (a == "--threads" && has_next) {
            auto v = parse_base10(argv[i + 1]);
            if (!v) {
                throw BadIntegerError("invalid literal for int() with base 10: " +
                                          quoted(argv[i + 1]),
                                      i + 1);
            }
            cl.threads = *v;
            i += 2;
        } else {
            if (!cl.bundle && !a.empty() && a[0] != '-') cl.bundle = a;
            i += 1;
        }
    }
    return cl;
}

}  // namespace orvane::model_host
