#pragma once
// The sweep: clears stale unpack directories and, while the entries' total
// size is above the cap, evicts idle entries that nobody holds, longest idle
// first. It is housekeeping: it never throws and never waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "local/cache/cache_holds.h"

namespace orvane::local {

struct SweepConfig {
    std::int64_t now_ns = 0;     // wall clock, read once per sweep
    double min_idle_s = 3600.0;  // younger entries are never evicted; older work dirs may go
    double stale_s = 86400.0;    // work dirs older than this go whatever their process
    bool locks = true;           // the flock facility is available
    std::int64_t pid = 0;        // this process, for the names it sets entries aside under
};

// Each step the sweep takes that a caller may replace; an empty function
// means the built-in one.
struct SweepHooks {
    std::function<std::int64_t()> cap_bytes;
    std::function<std::int64_t(const std::string&)> du;
    std::function<bool(const std::string&, double)> in_use;  // consulted before the eviction lock
    std::function<bool(std::int64_t)> pid_alive;
};

struct Candidate {
    double idle_s;
    std::int64_t size;
    std::string path;
    std::string name;
    Judged judged;
};

// Longest idle first; then larger; then the greater path text.
bool evict_before(const Candidate& a, const Candidate& b);

void sweep(const std::string& avatars, const std::string& keep, const SweepConfig& cfg, const SweepHooks& hooks);

// Wall clock in ns since the epoch.
std::int64_t wall_clock_ns();

}  // namespace orvane::local
