#pragma once
// How many processors this process can really use, and the LiteRT
// interpreter thread count derived from it. Nothing is cached: every call
// reads the environment, the affinity mask and the control-group files again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane::model_host {

// Where the processor facts come from. The defaults read the running system;
// tests point the roots at fake trees and replace the two counts.
struct CpuProbe {
    std::string proc_root = "/proc";  // reads <proc_root>/self/cgroup
    std::string sys_root = "/sys";    // cgroup v2 root <sys_root>/fs/cgroup, v1 under .../cpu
    // Processors the platform reports; 0 when it cannot tell.
    std::function<std::int64_t()> online_cpus;
    // Processors in the scheduler affinity set; nullopt when there is no such
    // call or it fails.
    std::function<std::optional<std::int64_t>()> affinity_cpus;
};

// The running system's probe.
CpuProbe system_cpu_probe();

inline constexpr std::int64_t kUnknownCpuCount = 8;
inline constexpr std::int64_t kMaxAutoThreads = 24;

// The platform's processor count (8 when unknown), lowered to the affinity
// set and to the tightest CPU quota of the process's cgroup v2 group and every
// group above it (quota / period, rounded up); the cgroup v1 quota is read
// only when no level has a readable cpu.max. At least 1. Unreadable or
// malformed files are skipped; only a line of /proc/self/cgroup that is not
// UTF-8 throws (Utf8Error).
std::int64_t effective_cpu_count(const CpuProbe& probe = system_cpu_probe());

// Threads for each of `n_interpreters` LiteRT interpreters: `requested` when
// above 0, else LIBVORTA_THREADS when set, non-empty and above 0, else the
// smaller of effective_cpu_count() and 24; with more than one interpreter
// capped at max(1, effective_cpu_count() / 2). At least 1. A LIBVORTA_THREADS
// that is not an integer throws BadValue with int()'s message.
std::int64_t default_threads(std::int64_t n_interpreters = 1, std::int64_t requested = 0,
                             const CpuProbe& probe = system_cpu_probe());

}  // namespace orvane::model_host
