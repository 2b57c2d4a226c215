/*
 * Computes avatar content keys from the SHA-256 of a file's bytes and caches them in small memo
 * files. content_key names the memo by hashing memo_identity, built from the absolute path and
 * stat_file's size, mtime and inode. When read_memo accepts that memo, its digits are the key.
 * Otherwise hash_file_hex32 reads the whole file and write_memo stores the result. Any change to
 * those status fields gives a different memo name, so a memo written for the old file is not
 * looked up.
 */
#include "local/cache/cache_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/pyrules/space.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "local/cache/cache_paths.h"
#include "local/cache/fs_basic.h"
#include "local/cache/fs_error.h"

namespace orvane::local {

namespace {

constexpr size_t kHashBlock = 4u << 20;
constexpr size_t kMemoReadLimit = 1u << 16;  // a real memo is 32 bytes

// Loops over partial writes and retries on EINTR. It returns false on any other write error, and
// part of the data may already be written by then.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

FileStat stat_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    FileStat out;
    out.size = static_cast<std::int64_t>(st.st_size);
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out.ino = static_cast<std::uint64_t>(st.st_ino);
    return out;
}

std::string memo_identity(const std::string& abs_path, const FileStat& st) {
    std::string s = abs_path;
    // The NUL separators keep the path and the numbers apart, so the fields cannot run together
    // into the same string.
    s += '\0';
    s += std::to_string(st.size);
    s += '\0';
    s += std::to_string(st.mtime_ns);
    s += '\0';
    s += std::to_string(st.ino);
    return s;
}

std::string hex32_of(const std::string& text) { return to_hex(sha256(text)).substr(0, 32); }

std::optional<std::string> read_memo(const std::string& memo_path) {
    UniqueFd fd(::open(memo_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Gives up once more than 64 KiB have been read, so an oversized file is rejected without
        // being read whole.
        if (text.size() > kMemoReadLimit) return std::nullopt;
    }
    const std::string_view key = pyrules::strip(text);
    if (key.size() != 32 || !is_lower_hex(key)) return std::nullopt;
    return std::string(key);
}

void write_memo(const std::string& memo_dir, const std::string& memo_path, const std::string& hex32,
                std::int64_t pid) {
    try {
        make_dirs(memo_dir);
    } catch (const FsError&) {
        return;
    }
    // The pid in the temporary name keeps concurrent processes from writing the same temporary
    // file; the rename then puts the finished memo in place in one step.
    std::string tmp = memo_path + "." + std::to_string(pid);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return;
    bool ok = write_all(fd.get(), hex32.data(), hex32.size());
    // close is checked as well, because a write error can be reported only there.
    int rc = ::close(fd.release());
    if (!ok || rc != 0) return;
    ::rename(tmp.c_str(), memo_path.c_str());
}

std::string hash_file_hex32(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(path);
    Sha256 h;
    std::vector<char> buf(kHashBlock);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        if (n == 0) break;
        h.update(buf.data(), static_cast<size_t>(n));
    }
    return to_hex(h.digest()).substr(0, 32);
}

std::string content_key(const std::string& source, const FileStat& st, const std::string& avatars) {
    std::string memo_dir = path_join(avatars, ".idx");
    std::string memo_path = path_join(memo_dir, hex32_of(memo_identity(abspath(source), st)));
    // A memo hit skips hashing. A failed memo write is ignored and only costs a re-hash on a later
    // call.
    if (auto memo = read_memo(memo_path)) return "sha256-" + *memo;
    std::string hex = hash_file_hex32(source);
    write_memo(memo_dir, memo_path, hex, static_cast<std::int64_t>(::getpid()));
    return "sha256-" + hex;
}

}  // namespace orvane::local
