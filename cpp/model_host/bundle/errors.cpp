#include "model_host/bundle/errors.h"

#include <cstring>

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
    : std::runtime_error("'utf-8' codec can't decode bytes in position " + std::to_string(start) +
                         "-" + std::to_string(end ? end - 1 : 0) + ": " + reason),
      bytes_(std::move(bytes)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

MemberTooLarge::MemberTooLarge(const std::string& name, const std::string& bundle, std::uint64_t limit)
    : BadValue(name + " in " + bundle + " holds more than " + std::to_string(limit) +
               " bytes, more than a bundle member of its kind can need") {}

}  // namespace orvane::model_host
