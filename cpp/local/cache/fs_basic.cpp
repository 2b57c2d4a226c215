/*
 * Thin wrappers over lstat, mkdir and utimensat for status queries, creating a directory with its
 * parents, and setting a path's times to now.
 */
#include "local/cache/fs_basic.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "local/cache/fs_error.h"

namespace orvane::local {

std::optional<struct stat> stat_nofollow(const std::string& path) {
    struct stat st {};
    // The errno of a failed query is not kept, so any failure reads as absence.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool exists_nofollow(const std::string& path) { return stat_nofollow(path).has_value(); }

void make_dirs(const std::string& path) {
    if (path.empty()) throw FsError(ENOENT, path);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == EEXIST) {
        // An existing name is accepted only when is_dir takes it for a directory.
        if (is_dir(path)) return;
        throw FsError(EEXIST, path);
    }
    if (err != ENOENT) throw FsError(err, path);
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t cut = trimmed.find_last_of('/');
    // For "a/b/c/" the trailing slash is dropped and the parent "a/b" is made first; a path with
    // no parent throws the first error.
    if (cut == std::string::npos || cut == 0) throw FsError(err, path);
    make_dirs(trimmed.substr(0, cut));
    // Another process may have made the directory meanwhile, and that counts as success.
    if (::mkdir(path.c_str(), 0777) != 0 && !(errno == EEXIST && is_dir(path))) throw_errno(path);
}

bool touch_now(const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

}  // namespace orvane::local
