/*
 * Builds the message texts for the bundle error classes and gives a UTF-8 check that throws
 * Utf8Error.
 */
#include "model_host/bundle/errors.h"

#include <cstring>

#include "common/pyrules/utf8.h"

namespace orvane::model_host {

OsError::OsError(int err, std::string path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) +
                         (path.empty() ? std::string() : ": " + path)),
      err_(err),
      path_(std::move(path)) {}

ImxTruncated::ImxTruncated(size_t wanted)
    : std::runtime_error("unpack requires a buffer of " + std::to_string(wanted) + " bytes"),
      wanted_(wanted) {}

Utf8Error::Utf8Error(std::string bytes, size_t start, size_t end, std::string reason)
    : std::runtime_error(pyrules::decode_error_text(bytes, pyrules::Utf8Fault{start, end, reason.c_str()})),
      bytes_(std::move(bytes)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

MemberTooLarge::MemberTooLarge(const std::string& name, const std::string& bundle, std::uint64_t limit)
    : BadValue(name + " in " + bundle + " holds more than " + std::to_string(limit) +
               " bytes, more than a bundle member of its kind can need") {}

void check_utf8(std::string_view bytes) {
    // Only the first fault found is reported.
    if (auto f = pyrules::find_utf8_fault(bytes)) throw Utf8Error(std::string(bytes), f->start, f->end, f->reason);
}

}  // namespace orvane::model_host
