/*
 * Runs one sweep of the cache directory: it lists the names once, removes abandoned work
 * directories as it meets them, totals the sizes of the entry directories, then evicts candidates
 * in evict_before order until the total is at or under the cap. Each step can be replaced through
 * SweepHooks, and an empty hook means the built-in function. Any failure ends the sweep silently,
 * because sweep swallows every exception that run throws.
 */
#include "local/cache/cache_sweep.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "local/cache/cache_cap.h"
#include "local/cache/cache_holds.h"
#include "local/cache/cache_paths.h"
#include "local/cache/fs_remove.h"
#include "local/cache/fs_size.h"

namespace orvane::local {

namespace {

// Thrown to end a sweep when the directory cannot be listed or a name in it cannot be examined.
struct SweepEnded {};

std::vector<std::string> list_names(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) throw SweepEnded{};
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

void run(const std::string& avatars, const std::string& keep, const SweepConfig& cfg, const SweepHooks& hooks) {
    const std::int64_t cap = hooks.cap_bytes ? hooks.cap_bytes() : cache_cap_bytes();
    auto du = [&](const std::string& p) { return hooks.du ? hooks.du(p) : tree_size(p); };
    auto alive = [&](std::int64_t pid) { return hooks.pid_alive ? hooks.pid_alive(pid) : pid_alive(pid); };

    std::int64_t total = 0;
    std::vector<Candidate> candidates;
    for (const std::string& name : list_names(avatars)) {
        if (name.front() == '.') continue;
        std::string path = path_join(avatars, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // gone since the listing: another sweep or a rename
            throw SweepEnded{};
        }
        if (!S_ISDIR(st.st_mode)) continue;
        // Idle time comes from the directory's own modification time, which hold_entry refreshes
        // through touch_now whenever an entry is used.
        std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        double idle = static_cast<double>(cfg.now_ns - mtime_ns) / 1e9;
        // Work directories never count toward the total; one is removed once it is older than
        // min_idle_s and is either older than stale_s or left by a process that is gone or has no
        // readable pid.
        if (auto work = work_name(name)) {
            // A process id that no process can have counts as a dead process.
            if (idle > cfg.min_idle_s && (idle > cfg.stale_s || !work->pid || !alive(*work->pid)))
                remove_tree(path);
            continue;
        }
        // Only the cache's own entries are counted and ever removed; any
        // other directory someone keeps here is left alone.
        if (!is_entry_name(name)) continue;
        std::int64_t size = du(path);
        // The kept entry is counted in the total but never becomes a candidate, so it can cause
        // others to be evicted while it stays.
        total += size;
        if (path != keep) candidates.push_back({idle, size, path, name, Judged{static_cast<std::uint64_t>(st.st_ino), mtime_ns}});
    }
    std::sort(candidates.begin(), candidates.end(), evict_before);
    for (const Candidate& c : candidates) {
        // Example: cap 100, total 150, candidates of 30 and 40 bytes: removing the first leaves
        // 120, removing the second leaves 80, and the loop stops.
        if (total <= cap) break;
        if (c.idle_s < cfg.min_idle_s) continue;
        if (hooks.in_use && hooks.in_use(c.path, c.idle_s)) continue;
        // Without locks and without a caller's test, an entry idle for under seven days counts as
        // in use; with locks, the exclusive lock in evict_entry decides instead.
        if (!cfg.locks && !hooks.in_use && probe_in_use(c.path, c.idle_s, false)) continue;
        // Only a confirmed removal lowers the total; an entry left in place or found in use keeps
        // counting.
        if (evict_entry(avatars, c.name, cfg.locks, cfg.pid, c.judged) == EvictResult::kRemoved) total -= c.size;
    }
}

}  // namespace

bool evict_before(const Candidate& a, const Candidate& b) {
    // Example: with equal idle times of 7200 s and sizes 10 and 20, the 20-byte entry goes first.
    if (a.idle_s != b.idle_s) return a.idle_s > b.idle_s;
    if (a.size != b.size) return a.size > b.size;
    return a.path > b.path;
}

void sweep(const std::string& avatars, const std::string& keep, const SweepConfig& cfg, const SweepHooks& hooks) {
    try {
        run(avatars, keep, cfg, hooks);
    } catch (...) {
        // Housekeeping: a sweep that cannot go on simply ends; the caller
        // carries on with the entry it has.
    }
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvane::local
