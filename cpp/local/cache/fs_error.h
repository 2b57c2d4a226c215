#pragma once
// A failed file-system call, with the errno and the path it concerned, so
// that the Python layer can raise the matching OSError subclass with its
// filename, the way the interpreter's own os functions do.
#include <cerrno>
#include <string>
#include <system_error>

namespace orvane::local {

// Unlike the host's OsError (model_host/bundle/errors.h), a std::system_error: the
// cache handles it as any other failed system call, while the host keeps its
// bundle errors apart from the system_errors of its protocol streams.
class FsError : public std::system_error {
public:
    FsError(int err, std::string path)
        : std::system_error(err, std::generic_category(), path), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Throws FsError for the current errno and `path`.
[[noreturn]] inline void throw_errno(const std::string& path) { throw FsError(errno, path); }

}  // namespace orvane::local
