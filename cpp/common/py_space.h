#pragma once
// White space as the interpreter's str.strip() and str.split() see it in
// ASCII: the C isspace set plus the separators 0x1C..0x1F. Settings and
// system files are read with these rules so that a value means the same
// here as in the Python code that reads or writes it.
#include <string>
#include <string_view>

namespace orvane {

inline bool is_py_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// `s` without the white space around it.
inline std::string_view strip_py_space(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_py_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_py_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace orvane
