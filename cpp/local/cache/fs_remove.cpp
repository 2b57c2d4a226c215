/*
 * Removes a tree by walking it through directory descriptors: remove_tree opens the parent and
 * hands the last name to remove_at, which recurses into each subdirectory by name relative to its
 * parent's descriptor. Any failure just skips the name concerned.
 */
#include "local/cache/fs_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane::local {

namespace {

void remove_at(int dirfd, const char* name) {
    struct stat st {};
    // Already gone or not examinable: nothing to do.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dirfd, name, AT_REMOVEDIR);
        return;
    }
    struct stat opened {};
    // Unless device and inode match the status query, the name is left alone.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);  // replaced between the status query and the open
        return;
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    // Names are collected first so that the listing is not read while its entries are being
    // removed.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    for (const auto& n : names) remove_at(::dirfd(d), n.c_str());
    ::closedir(d);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return;
    size_t cut = p.find_last_of('/');
    // "/x/y/" gives parent "/x" and base "y"; "y" gives "."; "/y" gives "/".
    std::string parent = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
    std::string base = cut == std::string::npos ? p : p.substr(cut + 1);
    if (base == "." || base == "..") return;
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return;
    remove_at(pfd, base.c_str());
    ::close(pfd);
}

}  // namespace orvane::local
