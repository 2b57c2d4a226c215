/*
 * Recognises white space the way the interpreter's str methods do. That means the ASCII set
 * including the separators 0x1C..0x1F, plus a fixed table of multi-byte UTF-8 spaces matched byte
 * for byte. strip and split peel spaces off the ends or between words through space_at and
 * space_before_end. Both try a single ASCII byte before the table.
 */
#include "common/pyrules/space.h"

namespace orvane::pyrules {

namespace {

// Each entry is compared whole against the bytes, and a match reports the entry's length.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    if (is_space(static_cast<unsigned char>(s.front()))) return 1;
    return unicode_space_at(s);
}

std::size_t space_before_end(std::string_view s) {
    if (s.empty()) return 0;
    if (is_space(static_cast<unsigned char>(s.back()))) return 1;
    return unicode_space_before_end(s);
}

}  // namespace

bool is_space(unsigned char c) { return is_c_space(c) || (c >= 0x1C && c <= 0x1F); }

// C's isspace set: blank, tab, newline, vertical tab, form feed and carriage return.
bool is_c_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::size_t unicode_space_at(std::string_view s) {
    for (std::string_view w : kUnicodeSpaces)
        if (s.substr(0, w.size()) == w) return w.size();
    // Zero means no Unicode space starts at the front of s.
    return 0;
}

std::size_t unicode_space_before_end(std::string_view s) {
    // Every Unicode space begins with a lead byte, so a match at the end can
    // never be the tail of a longer character.
    for (std::string_view w : kUnicodeSpaces)
        if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
    return 0;
}

std::string_view strip(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
    return s;
}

// Runs of spaces are skipped and never yield empty parts, so "  a  b " gives ["a", "b"] and an
// all-space text gives an empty list.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        while (std::size_t n = space_at(s)) s.remove_prefix(n);
        std::size_t j = 0;
        while (j < s.size() && space_at(s.substr(j)) == 0) ++j;
        if (j > 0) out.push_back(s.substr(0, j));
        s.remove_prefix(j);
    }
    return out;
}

// Only ASCII letters are lowered; bytes above 0x7F are left as they are.
std::string strip_lower(std::string_view s) {
    std::string out(strip(s));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orvane::pyrules
