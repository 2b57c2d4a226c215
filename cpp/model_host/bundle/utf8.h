#pragma once
// Strict UTF-8 checking with the error positions a strict decoder reports, so
// that a bad name surfaces as the same UnicodeDecodeError a Python reader of
// the same bytes would raise.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::model_host {

struct Utf8Fault {
    size_t start;
    size_t end;
    const char* reason;  // "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// The first fault in `bytes`, or nullopt when they are valid UTF-8 (no
// surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// Throws Utf8Error when `bytes` are not valid UTF-8.
void check_utf8(std::string_view bytes);

}  // namespace orvane::model_host
