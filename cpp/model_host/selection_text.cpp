/*
 * Decodes UTF-8 strictly and builds the interpreter's quoted form of text. utf8_next is the one
 * decoder that utf8_error, utf8_prefix and py_quoted step through. It consumes an invalid byte on
 * its own, so each such byte is reported or escaped separately.
 */
#include "model_host/selection_text.h"

#include <cstdint>
#include <cstdio>

namespace orvane::model_host {

long utf8_next(std::string_view s, size_t& i) {
    // Reads s[i], so i must be below s.size().
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) { ++i; return b; }
    int len = 0;
    long cp = 0;
    long min = 0;
    // The lead byte sets the length, the payload bits and the smallest code point that length may
    // carry; the minimum rejects overlong forms, e.g. C0 80 yields 0, which is below 0x80, so the
    // result is -1.
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    // A sequence cut off by the end of s fails on its lead byte alone, and the bytes after it are
    // then tried one by one.
    if (i + len > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (c & 0x3F);
    }
    // F4 90 80 80 yields 0x110000 and ED A0 80 yields 0xD800; both are refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
    i += len;
    return cp;
}

std::optional<std::string> utf8_error(std::string_view s, size_t base) {
    size_t i = 0;
    while (i < s.size()) {
        const size_t at = i;
        if (utf8_next(s, i) < 0) {
            char buf[96];
            // Only the first bad byte is reported; with base 10 and a bad byte at offset 3, the
            // message names position 13.
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                          static_cast<unsigned char>(s[at]), base + at);
            return std::string(buf);
        }
    }
    return std::nullopt;
}

std::string utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0;
    // Each invalid byte counts as one character, and the result is a byte-for-byte slice of s.
    for (size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
    return std::string(s.substr(0, i));
}

namespace {

// The characters the interpreter escapes in a representation: controls,
// separators other than the blank, format characters and the like.
bool printable(long cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0xA0) return false;
    if (cp == 0xAD) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    if (cp >= 0x205F && cp <= 0x206F) return false;
    if (cp == 0x3000 || cp == 0xFEFF) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
    // Noncharacters ending in FFFE or FFFF in any plane, e.g. 0x1FFFE.
    if (cp >= 0xFFFE && (cp & 0xFFFF) >= 0xFFFE) return false;
    return true;
}

// The code points come from valid sequences, so re-encoding them gives back the input bytes.
void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_escape(std::string& out, long cp) {
    char buf[16];
    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02lx", cp);
    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04lx", cp);
    else std::snprintf(buf, sizeof buf, "\\U%08lx", cp);
    out += buf;
}

}  // namespace

std::string py_quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // it's is written in double quotes; text holding both kinds of quote keeps single quotes and
    // escapes the single ones.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = i;
        long cp = utf8_next(text, i);
        if (cp < 0) {
            // A name read from the file system decodes a stray byte to a
            // lone surrogate, which shows as \udcXX.
            append_escape(out, 0xDC00 | static_cast<unsigned char>(text[at]));
            continue;
        }
        if (cp == q || cp == '\\') { out += '\\'; out += static_cast<char>(cp); }
        else if (cp == '\t') out += "\\t";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (!printable(cp)) append_escape(out, cp);
        else append_utf8(out, cp);
    }
    out += q;
    return out;
}

std::string py_quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += py_quoted(names[k]);
    }
    out += "]";
    return out;
}

}  // namespace orvane::model_host
