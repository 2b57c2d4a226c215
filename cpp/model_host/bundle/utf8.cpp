/*
 * Validates UTF-8 strictly and reports the first bad sequence with the start and end offsets and
 * the reason a strict Python decoder gives. check_utf8 turns such a fault into a thrown Utf8Error
 * that carries the whole input.
 */
#include "model_host/bundle/utf8.h"

#include "model_host/bundle/errors.h"

namespace orvane::model_host {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // The lead bytes 0xC0, 0xC1 and 0xF5..0xFF, and stray continuation bytes 0x80..0xBF, fall
        // through to "invalid start byte" with end = i+1.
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
            return Utf8Fault{i, i + 1, "invalid start byte"};
        }
        for (size_t k = 1; k < len; ++k) {
            // A truncated sequence spans to the end of the input. For example, E2 82 gives {0, 2,
            // "unexpected end of data"}.
            if (i + k >= n) return Utf8Fault{i, n, "unexpected end of data"};
            const auto d = static_cast<unsigned char>(s[i + k]);
            const bool ok = k == 1 ? in(d, lo, hi) : in(d, 0x80, 0xBF);
            // The end excludes the offending byte. For example, E2 28 gives {0, 1, "invalid
            // continuation byte"}, and E0 80 fails here because of the tightened second-byte
            // range.
            if (!ok) return Utf8Fault{i, i + k, "invalid continuation byte"};
        }
        i += len;
    }
    return std::nullopt;
}

void check_utf8(std::string_view bytes) {
    if (auto f = find_utf8_fault(bytes))
        throw Utf8Error(std::string(bytes), f->start, f->end, f->reason);
}

}  // namespace orvane::model_host
