#pragma once
// Holds on cache entries and the in-use probe.
//
// A process that hands out an entry touches its directory (its mtime is the
// entry's last use) and keeps a shared flock on the entry's manifest.json
// until it ends. An evicting sweep takes the exclusive lock, which fails
// while anyone holds the entry, and keeps it until the entry has been
// renamed aside; a holder therefore waits a little for an exclusive lock to
// go, and checks, after its lock is granted, that the file it locked is
// still the entry's marker. An exclusive lock that outlasts the wait is not
// an eviction under way: the entry is used without a hold.
#include <cstdint>
#include <functional>
#include <string>

namespace orvane::local {

enum class HoldResult {
    kHeld,      // shared lock taken on the current marker; fd is set
    kUnheld,    // entry present, used without a lock (no facility, lock unsupported, marker unreadable)
    kBusy,      // entry present, used without a lock: an exclusive lock stayed on the marker past the wait
    kVanished,  // the marker is gone, or is no longer the file that was locked
};

struct HoldAttempt {
    HoldResult result = HoldResult::kVanished;
    int fd = -1;  // open read-only descriptor carrying the shared lock, for kHeld
};

// Touches `dest` and, when `locks` is set, opens and share-locks its marker.
HoldAttempt hold_entry(const std::string& dest, bool locks);
// For tests: called when the marker could not be opened, before the entry
// is looked at again, so that a test can publish an entry in that window.
extern std::function<void(const std::string& dest)> g_hold_open_failed;

// Touches `dest` and checks that `fd`, a descriptor this process holds,
// still refers to the entry's marker.
bool still_holds(const std::string& dest, int fd);
// An entry is usable when its marker is a regular file (links followed).
bool marker_present(const std::string& dest);
std::string marker_of(const std::string& dest);

// In use: with locks, when an exclusive lock on the marker is refused
// (a marker that cannot be opened means not in use); without locks, when
// idle for less than seven days. The probe's lock is dropped at once.
bool probe_in_use(const std::string& entry, double idle_s, bool locks);

// Whether a process with that id runs; ids that no process can have
// (0, negative, beyond the range of pid_t) are not alive.
bool pid_alive(std::int64_t pid);

// The directory a sweep judged: its inode and modification time then.
struct Judged {
    std::uint64_t ino = 0;
    std::int64_t mtime_ns = 0;
};

// Evicts the entry `name` under `avatars`, the directory that the sweep
// judged idle: with locks, takes the exclusive lock on its marker (refused:
// in use, nothing happens) and, still holding it, renames the entry to a
// work name of this process, then removes that tree; so a hit either holds
// the entry first or finds it gone. Without locks, or for an entry without
// a marker, the rename is undone when the directory was used (touched) or
// replaced around it. A name that now holds another directory, or a marker
// that is no longer the entry's, is left alone (kInUse).
// kRemoved: nothing of the entry is left under its name or the work name.
enum class EvictResult { kRemoved, kInUse, kLeft };
EvictResult evict_entry(const std::string& avatars, const std::string& name, bool locks, std::int64_t pid,
                        const Judged& judged);

}  // namespace orvane::local
