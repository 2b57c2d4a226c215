/*
 * Validates and decodes UTF-8 with the strict decoder's rules. sequence_at measures one
 * well-formed sequence, or fills a Utf8Fault with the byte range and reason the strict codec
 * reports, and every public function walks the text through it. find_utf8_fault stops at the first
 * fault, and decode_error_text renders that fault as the UnicodeDecodeError message. next_char and
 * first_chars step one byte past a bad byte, so each undecodable byte counts as one character.
 */
#include "common/pyrules/utf8.h"

#include <cstdio>

namespace orvane::pyrules {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid sequence at s[i], or 0 with `fault` (positions from i)
// set to what the strict decoder reports there.
std::size_t sequence_at(std::string_view s, std::size_t i, Utf8Fault& fault) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    // Only the second byte's range depends on the lead byte; later continuation bytes use
    // 0x80..0xBF. Example: E0 80 80 fails at k = 1 because 0x80 < 0xA0, giving the fault {i, i +
    // 1}.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to
    // "invalid start byte", as do 0x80..0xBF and 0xF5..0xFF.
    if (in(c, 0xC2, 0xDF)) {
        len = 2;
    } else if (in(c, 0xE0, 0xEF)) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (in(c, 0xF0, 0xF4)) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        fault = {i, i + 1, "invalid start byte"};
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A truncated sequence is faulted up to the end of the data. For example, "ab\xE2\x82"
        // gives {2, 4}.
        if (i + k >= s.size()) {
            fault = {i, s.size(), "unexpected end of data"};
            return 0;
        }
        const auto d = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? in(d, lo, hi) : in(d, 0x80, 0xBF);
        if (!ok) {
            // The fault ends at the offending byte, so it covers only the bytes before it. For
            // example, E2 41 gives {i, i + 1}, and 0x41 is decoded afresh by the caller.
            fault = {i, i + k, "invalid continuation byte"};
            return 0;
        }
    }
    return len;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
    Utf8Fault fault{};
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_at(s, i, fault);
        if (len == 0) return fault;
        i += len;
    }
    return std::nullopt;
}

std::string decode_error_text(std::string_view bytes, const Utf8Fault& f) {
    char buf[96];
    // A one-byte fault names the byte. A wider one is printed as an inclusive range, so {2, 4}
    // reads "position 2-3". The end-of-zero guard keeps end - 1 from wrapping.
    if (f.end == f.start + 1 && f.start < bytes.size())
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: ",
                      static_cast<unsigned char>(bytes[f.start]), f.start);
    else
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: ", f.start,
                      f.end ? f.end - 1 : 0);
    return buf + std::string(f.reason);
}

std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
    Utf8Fault fault{};
    const std::size_t len = sequence_at(s, i, fault);
    if (len == 0) {
        // Skipping exactly one byte is what makes a bad byte count as a single character.
        ++i;
        return std::nullopt;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte keeps its low 7 - len bits: mask 0x1F, 0x0F or 0x07. Example: C3 A9 gives 0x03
    // from the lead, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // n counts characters, with each bad byte counting as one. When n is 0 the result is empty,
    // and when n exceeds the character count the whole of s is returned.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
    return s.substr(0, i);
}

}  // namespace orvane::pyrules
