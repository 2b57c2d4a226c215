/*
 * Coordinates users and evictors of a cache entry through flock on the entry's manifest.json. A
 * user takes a shared, non-blocking lock in hold_entry and keeps the descriptor open while it uses
 * the entry. evict_entry takes an exclusive lock, renames the entry aside and only then releases
 * the lock, so a user that opened the marker before the rename learns through same_file that it no
 * longer holds the marker. Where locks are unavailable, the marker's presence and the entry's idle
 * time stand in for the lock.
 */
#include "local/cache_holds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "local/cache_paths.h"
#include "local/fs_basic.h"
#include "local/fs_remove.h"

namespace orvane::local {

namespace {

// Without locks, an entry idle for less than this counts as in use.
constexpr double kNoLockInUseS = 604800.0;  // seven days

bool would_block(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

int flock_retry(int fd, int op) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_file(int fd, const std::string& path) {
    struct stat a {}, b {};
    // stat follows links while fstat reads the open file; both must name the same regular file.
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string marker_of(const std::string& dest) { return path_join(dest, "manifest.json"); }

bool marker_present(const std::string& dest) { return is_regular(marker_of(dest)); }

HoldAttempt hold_entry(const std::string& dest, bool locks) {
    // Refreshing the directory's times marks the entry as recently used, which is what the sweep's
    // idle measure reads.
    touch_now(dest);
    std::string marker = marker_of(dest);
    HoldAttempt out;
    if (!locks) {
        out.result = marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
        return out;
    }
    int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.result = marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
        return out;
    }
    // A shared lock lets any number of users hold the entry at once; only an exclusive lock held
    // by an evictor makes this fail with would-block.
    if (flock_retry(fd, LOCK_SH | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (would_block(err)) {
            out.result = HoldResult::kBusy;
        } else {  // a file system without such locks: use the entry unlocked
            out.result = marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
        }
        return out;
    }
    // The lock may have been granted only after an evictor renamed the entry
    // aside and let go: then the file we hold is no longer the marker.
    if (!same_file(fd, marker)) {
        ::close(fd);
        out.result = HoldResult::kVanished;
        return out;
    }
    out.result = HoldResult::kHeld;
    // The caller owns fd, and the shared lock lasts until fd is closed.
    out.fd = fd;
    return out;
}

bool still_holds(const std::string& dest, int fd) {
    touch_now(dest);
    return same_file(fd, marker_of(dest));
}

bool probe_in_use(const std::string& entry, double idle_s, bool locks) {
    if (!locks) return idle_s < kNoLockInUseS;
    int fd = ::open(marker_of(entry).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Failing to get the exclusive lock means some user holds a shared one; a lock obtained here
    // is dropped again by the close.
    bool in_use = flock_retry(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return in_use;
}

bool pid_alive(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // Any other error, such as lacking permission to signal, still means a process with that id
    // exists.
    return errno != ESRCH;
}

EvictResult evict_entry(const std::string& avatars, const std::string& name, bool locks, std::int64_t pid) {
    std::string path = path_join(avatars, name);
    std::string aside = path_join(avatars, evict_name_of(name, pid));
    int fd = -1;
    if (locks) {
        fd = ::open(marker_of(path).c_str(), O_RDONLY | O_CLOEXEC);
        // If the marker cannot be opened, eviction goes ahead without a lock.
        if (fd >= 0 && flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return EvictResult::kInUse;
        }
    }
    int rc = ::rename(path.c_str(), aside.c_str());
    if (rc != 0 && (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)) {
        remove_tree(aside);  // a leftover of an earlier process with our id
        rc = ::rename(path.c_str(), aside.c_str());
    }
    // The lock is released only after the rename, so from then on a new holder finds no marker at
    // the entry's name.
    if (fd >= 0) ::close(fd);
    // If the rename failed and the entry is gone, another process took it away, and that counts as
    // removed.
    if (rc != 0) return exists_nofollow(path) ? EvictResult::kLeft : EvictResult::kRemoved;
    remove_tree(aside);
    // A partly removed aside directory has a work name, so a later sweep clears it once its
    // process is gone or it is stale.
    return exists_nofollow(aside) ? EvictResult::kLeft : EvictResult::kRemoved;
}

}  // namespace orvane::local
