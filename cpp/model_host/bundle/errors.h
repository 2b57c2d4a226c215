#pragma once
// Failures of bundle reading and staging. Each class stands for one kind of
// error that callers tell apart; the Python module turns them into OSError,
// struct.error, UnicodeDecodeError, ValueError and zipfile.BadZipFile.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::model_host {

// An operating-system call failed: errno and the path concerned (may be empty).
class OsError : public std::runtime_error {
public:
    OsError(int err, std::string path);
    int err() const noexcept { return err_; }
    const std::string& path() const noexcept { return path_; }

private:
    int err_;
    std::string path_;
};

// An IMX table cut short by the end of the file: `wanted` bytes of a field
// could not be read whole.
class ImxTruncated : public std::runtime_error {
public:
    explicit ImxTruncated(size_t wanted);
    size_t wanted() const noexcept { return wanted_; }

private:
    size_t wanted_;
};

// Text that is not valid UTF-8: the offending bytes, and the range [start,
// end) within them with the reason, in the terms of a strict UTF-8 decoder.
// what() is the decoder's own text (common/pyrules/utf8.h).
class Utf8Error : public std::runtime_error {
public:
    Utf8Error(std::string bytes, size_t start, size_t end, std::string reason);
    const std::string& bytes() const noexcept { return bytes_; }
    size_t start() const noexcept { return start_; }
    size_t end() const noexcept { return end_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string bytes_;
    size_t start_, end_;
    std::string reason_;
};

// Throws Utf8Error when `bytes` are not valid UTF-8.
void check_utf8(std::string_view bytes);

// A value that cannot be used as given (an IMX data offset beyond any file
// position, a thread count that is not an integer). Maps to ValueError.
class BadValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A member larger than anything its role can need (a zip entry that would
// inflate past that, among them): it is not read. Maps to ValueError.
class MemberTooLarge : public BadValue {
public:
    MemberTooLarge(const std::string& name, const std::string& bundle, std::uint64_t limit);
};

// A zip archive that was recognised but cannot be read, or an entry that does
// not decompress or fails its CRC check.
class ZipReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvane::model_host
