/*
 * Writes text in the interpreter's quoted form. decode reads one UTF-8 sequence at a time,
 * printable picks the characters to escape, and quoted chooses the quote and the written form of
 * each character; quoted_list joins the quoted items.
 */
#include "model_host/text_repr.h"

#include <cstdint>
#include <cstdio>

namespace orvane::model_host {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or a negative code point (-(byte)-1) for a byte that starts no valid one.
long decode(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b0 < 0x80) return b0;
    int need = 0;
    long cp = 0;
    long min = 0;
    if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else return -static_cast<long>(b0) - 1;
    // With need continuation bytes the last one sits at i + need, so that index must be below
    // s.size(): E2 82 as the final two bytes fails on E2.
    if (i + need >= s.size()) return -static_cast<long>(b0) - 1;
    for (int k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -static_cast<long>(b0) - 1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -static_cast<long>(b0) - 1;
    len = static_cast<size_t>(need) + 1;
    return cp;
}

bool printable(long cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    if (cp <= 0xA0 || cp == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
    if (cp >= 0x2000 && cp <= 0x200F) return false;  // wide spaces and format marks
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    // Code points from 0xF0000 up, the last two planes, are all escaped.
    if (cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
    return true;
}

}  // namespace

std::string quoted(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    char esc[16];
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        const long cp = decode(s, i, len);
        if (cp < 0) {
            // -cp - 1 recovers the byte, which is always 0x80-0xff here because ASCII always
            // decodes.
            std::snprintf(esc, sizeof esc, "\\udc%02x", static_cast<unsigned>(-cp - 1));
            out += esc;
        } else if (cp == '\\' || cp == q) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (!printable(cp)) {
            if (cp < 0x100) std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
            else if (cp < 0x10000) std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
            else std::snprintf(esc, sizeof esc, "\\U%08x", static_cast<unsigned>(cp));
            out += esc;
        } else {
            // Printable characters are copied as their original bytes from s.
            out.append(s.substr(i, len));
        }
        // len is 1 after a failed decode, so each invalid byte is escaped on its own and decoding
        // resumes at the next byte.
        i += len;
    }
    out += q;
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += quoted(items[k]);
    }
    out += "]";
    return out;
}

}  // namespace orvane::model_host
