/*
 * Character-level text helpers: utf8_next decodes one code point, utf8_prefix uses it to cut a
 * text after n characters, and py_quoted_list renders names as a Python list literal.
 */
#include "model_host/bundle/selection_text.h"

#include "model_host/bundle/text_forms.h"

namespace orvane::model_host {

// Precondition: i < s.size(). Overlong C0 80 gives -1 and advances one byte, so the stray 80 is
// then read on its own and also gives -1.
long utf8_next(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) { ++i; return b; }
    int len = 0;
    long cp = 0;
    long min = 0;
    if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    if (i + len > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
    i += len;
    return cp;
}

// Each invalid byte counts as one character; "héllo" with n = 2 gives "hé", three bytes.
std::string utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
    return std::string(s.substr(0, i));
}

// For an empty vector the result is "[]".
std::string py_quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += quote_literal(names[k]);
    }
    out += "]";
    return out;
}

}  // namespace orvane::model_host
