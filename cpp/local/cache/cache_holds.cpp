#include "local/cache/cache_holds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "local/cache/cache_paths.h"
#include "local/cache/fs_basic.h"
#include "local/cache/fs_remove.h"

namespace orvane::local {

namespace {

constexpr double kNoLockInUseS = 604800.0;  // seven days
// How long a hold waits for an exclusive lock on the marker to go. Sweeps
// take it for a moment only (a probe, or an eviction from its lock to the
// rename that sets the entry aside), but a sweeping process descheduled on a
// loaded machine can keep it for a good part of a second. Anyone else who
// keeps it longer (a sweeper stopped for good, a debugger, another tool)
// must not keep a hit from its entry: past this wait the entry is used
// without a lock. The touch made before the wait already keeps any sweep
// that has not yet looked at the entry from evicting it.
constexpr auto kEvictorWait = std::chrono::seconds(2);

bool would_block(int err) { return err == EWOULDBLOCK || err == EAGAIN; }

int flock_retry(int fd, int op) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_file(int fd, const std::string& path) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class SharedLock { kGranted, kBusy, kMoved, kUnsupported };

// A shared lock on `fd`, the open marker of an entry, waiting out an evictor:
// granted; still refused after the wait (kBusy); or the marker was set aside
// meanwhile (kMoved), which is how an eviction ends.
SharedLock shared_lock_or_evicted(int fd, const std::string& marker) {
    const auto until = std::chrono::steady_clock::now() + kEvictorWait;
    long pause_ns = 250000;
    for (;;) {
        if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) return SharedLock::kGranted;
        if (!would_block(errno)) return SharedLock::kUnsupported;
        if (!same_file(fd, marker)) return SharedLock::kMoved;
        if (std::chrono::steady_clock::now() >= until) return SharedLock::kBusy;
        struct timespec pause {0, pause_ns};
        ::nanosleep(&pause, nullptr);
        pause_ns = std::min(pause_ns * 2, 10000000L);
    }
}

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

std::function<void(const std::string&)> g_hold_open_failed;

std::string marker_of(const std::string& dest) { return path_join(dest, "manifest.json"); }

bool marker_present(const std::string& dest) { return is_file(marker_of(dest)); }

HoldAttempt hold_entry(const std::string& dest, bool locks) {
    touch_now(dest);
    std::string marker = marker_of(dest);
    HoldAttempt out;
    if (!locks) {
        out.result = marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
        return out;
    }
    int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (g_hold_open_failed) g_hold_open_failed(dest);
        // No marker at the moment of the open: the entry was on its way out.
        // A marker found there right after belongs to an entry published
        // since, which we neither touched nor locked; using it unlocked would
        // leave it open to any sweep, so the caller goes round and holds it
        // properly. Only a marker that is there but cannot be opened is used
        // without a lock.
        bool absent = err == ENOENT || err == ENOTDIR;
        out.result = !absent && marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
        return out;
    }
    switch (shared_lock_or_evicted(fd, marker)) {
        case SharedLock::kGranted:
            break;
        case SharedLock::kBusy:  // still there, touched: used without a lock
            ::close(fd);
            out.result = HoldResult::kBusy;
            return out;
        case SharedLock::kMoved:
            ::close(fd);
            out.result = HoldResult::kVanished;
            return out;
        case SharedLock::kUnsupported:  // a file system without such locks: use the entry unlocked
            ::close(fd);
            out.result = marker_present(dest) ? HoldResult::kUnheld : HoldResult::kVanished;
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
    bool in_use = flock_retry(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return in_use;
}

bool pid_alive(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
}

EvictResult evict_entry(const std::string& avatars, const std::string& name, bool locks, std::int64_t pid,
                        const Judged& judged) {
    std::string path = path_join(avatars, name);
    std::string aside = path_join(avatars, evict_name_of(name, pid));
    auto unchanged = [&](const std::optional<struct stat>& st) {
        return st && static_cast<std::uint64_t>(st->st_ino) == judged.ino && mtime_ns_of(*st) == judged.mtime_ns;
    };
    int fd = -1;
    auto finish = [&](EvictResult r) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        return r;
    };
    if (locks) {
        fd = ::open(marker_of(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) return finish(EvictResult::kInUse);
            // The marker we opened may belong to an entry that someone else
            // evicted meanwhile; the one now in its place is not ours to judge.
            if (!same_file(fd, marker_of(path))) return finish(EvictResult::kInUse);
        }
    }
    // Only the directory whose idle age the sweep read may go: not another
    // one published under the name since, nor one used since.
    auto now = stat_nofollow(path);
    if (!now) return finish(EvictResult::kRemoved);  // someone else removed it
    if (!unchanged(now)) return finish(EvictResult::kInUse);
    int rc = ::rename(path.c_str(), aside.c_str());
    if (rc != 0 && (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)) {
        remove_tree(aside);  // a leftover of an earlier process with our id
        rc = ::rename(path.c_str(), aside.c_str());
    }
    if (fd < 0 && rc == 0 && !unchanged(stat_nofollow(aside))) {
        // Without a lock, a use (a touch) or a new entry may have come between
        // the status query and the rename: put it back.
        ::rename(aside.c_str(), path.c_str());
        return finish(EvictResult::kInUse);
    }
    finish(EvictResult::kLeft);  // the entry is out of reach now: let go of it
    if (rc != 0) return exists_nofollow(path) ? EvictResult::kLeft : EvictResult::kRemoved;
    remove_tree(aside);
    return exists_nofollow(aside) ? EvictResult::kLeft : EvictResult::kRemoved;
}

}  // namespace orvane::local
