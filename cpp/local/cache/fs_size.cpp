/*
 * Sums file sizes under a directory by walking through descriptors: tree_size opens the top, and
 * size_of_dir takes ownership of each directory descriptor and recurses into subdirectories opened
 * without following links. Directories themselves add nothing to the total.
 */
#include "local/cache/fs_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orvane::local {

namespace {

std::int64_t size_of_dir(int fd) {
    // On success fdopendir takes over fd, so closedir below closes it; on failure it is closed
    // here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return 0;
    }
    std::int64_t total = 0;
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A subdirectory that cannot be opened adds nothing.
            if (sub >= 0) total += size_of_dir(sub);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            // A link whose target is a directory is skipped; any other link counts its own lstat
            // size.
            if (::fstatat(dfd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
        }
        total += static_cast<std::int64_t>(st.st_size);
    }
    ::closedir(d);
    return total;
}

}  // namespace

std::int64_t tree_size(const std::string& path) {
    // The top is opened following links, unlike everything below it.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return size_of_dir(fd);
}

}  // namespace orvane::local
