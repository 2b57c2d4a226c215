#include "model_host/bundle/cpu.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "common/env.h"
#include "common/pyrules/numbers.h"
#include "common/pyrules/space.h"
#include "common/pyrules/utf8.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"

namespace orvane::model_host {
namespace {

// int(text) as a count, saturated at the int64 bounds.
std::optional<std::int64_t> int_value(std::string_view text) {
    // A parse failure gives nullopt; any integer text is accepted, including negative ones, which
    // later tests reject.
    if (auto v = pyrules::parse_int(text)) return v->value;
    return std::nullopt;
}

std::int64_t online_cpus() {
    // sysconf returns -1 when the count is unknown; that is reported as 0, which
    // effective_cpu_count replaces with kUnknownCpuCount.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 0;
}

std::optional<std::int64_t> affinity_cpus() {
    // The mask must be large enough for the kernel's processor numbering.
    for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
        // The mask size doubles from 1024 up to 2^20 processors for as long as sched_getaffinity
        // fails with EINVAL, its answer when the mask is smaller than the kernel's processor
        // numbering; any other error gives nullopt.
        cpu_set_t* set = CPU_ALLOC(ncpus);
        if (set == nullptr) return std::nullopt;
        const size_t size = CPU_ALLOC_SIZE(ncpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// The process's cgroup v2 group relative to the v2 root ("" for the root).
std::string v2_group(const CpuProbe& probe) {
    // An unreadable cgroup file gives "" so the walk starts at the v2 root itself.
    const auto text = try_read_file(probe.proc_root + "/self/cgroup");
    if (!text) return {};
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        end = end == std::string::npos ? text->size() : end + 1;
        const std::string_view line(text->data() + at, end - at);
        check_utf8(line);  // the one failure this function lets out
        // Only the v2 entry, "0::<path>", is used; for example "0::/user.slice/app/" becomes
        // "/user.slice/app", and "0::/" becomes "".
        if (line.substr(0, 3) == "0::") {
            std::string rel(pyrules::strip(line));
            rel = rel.size() > 3 ? rel.substr(3) : std::string();
            while (!rel.empty() && rel.back() == '/') rel.pop_back();
            return rel;
        }
        at = end;
    }
    return {};
}

// A cpu.max level: whether it was read (two fields), and its ratio if any.
struct Level {
    bool read = false;
    std::optional<double> ratio;
};

// cpu.max holds "<quota> <period>" or "max <period>"; "150000 100000" gives a ratio of 1.5, while
// "max 100000" counts as read but sets no bound. Non-UTF-8 text or fewer than two fields counts as
// not read.
Level read_cpu_max(const std::string& dir) {
    Level level;
    const auto text = try_read_file(dir + "/cpu.max");
    if (!text || pyrules::find_utf8_fault(*text)) return level;
    const auto f = pyrules::split(*text);
    if (f.size() < 2) return level;
    level.read = true;
    if (f[0] == "max") return level;
    const auto q = int_value(f[0]);
    const auto p = int_value(f[1]);
    if (q && p && *p > 0) level.ratio = static_cast<double>(*q) / static_cast<double>(*p);
    return level;
}

// The v1 quota is -1 when unlimited, so a quota or period that is not positive gives no ratio.
std::optional<double> v1_ratio(const CpuProbe& probe) {
    const std::string dir = probe.sys_root + "/fs/cgroup/cpu";
    const auto quota_text = try_read_file(dir + "/cpu.cfs_quota_us");
    if (!quota_text) return std::nullopt;
    const auto period_text = try_read_file(dir + "/cpu.cfs_period_us");
    if (!period_text) return std::nullopt;
    const auto q = int_value(pyrules::strip(*quota_text));
    const auto p = int_value(pyrules::strip(*period_text));
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

// Rounds a fractional quota up to whole processors; values from 9e18 up become INT64_MAX so the
// conversion stays within int64.
std::int64_t clamp_to_count(double ratio) {
    const double up = std::ceil(ratio);
    return up >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(up);
}

}  // namespace

CpuProbe system_cpu_probe() {
    CpuProbe probe;
    probe.online_cpus = online_cpus;
    probe.affinity_cpus = affinity_cpus;
    return probe;
}

std::int64_t effective_cpu_count(const CpuProbe& probe) {
    std::int64_t count = probe.online_cpus ? probe.online_cpus() : 0;
    if (count <= 0) count = kUnknownCpuCount;
    if (probe.affinity_cpus)
        if (auto n = probe.affinity_cpus()) count = std::min(count, *n);

    // Walk from the process's own group up to the v2 root; the tightest quota
    // of all levels bounds the process.
    const std::string root = probe.sys_root + "/fs/cgroup";
    // For a group "/a/b" the walk reads <root>/a/b, then <root>/a, then <root> itself, and stops
    // once the path is no longer than the root.
    std::string level = root + v2_group(probe);
    std::optional<double> ratio;
    bool any_read = false;
    for (;;) {
        const Level l = read_cpu_max(level);
        any_read = any_read || l.read;
        // A level without a positive quota sets no bound (and must not hide
        // the bound of another level).
        if (l.ratio && *l.ratio > 0) ratio = ratio ? std::min(*ratio, *l.ratio) : *l.ratio;
        const auto slash = level.rfind('/');
        if (level.size() <= root.size() || slash == std::string::npos) break;
        level.erase(slash);
    }
    if (!any_read) ratio = v1_ratio(probe);

    // For example, eight processors with a tightest quota of 2.5 gives min(8, 3) = 3; a quota of
    // 0.2 still gives 1.
    if (ratio && *ratio > 0) count = std::min(count, std::max<std::int64_t>(1, clamp_to_count(*ratio)));
    return std::max<std::int64_t>(count, 1);
}

std::int64_t default_threads(std::int64_t n_interpreters, std::int64_t requested,
                             const CpuProbe& probe) {
    std::int64_t t = requested;
    if (t <= 0) {
        // An unset variable and an empty one both fall through; a parsed value of 0 or below also
        // leads on to the automatic count.
        const std::string env = orvane::env_get("LIBVORTA_THREADS").value_or("");
        if (!env.empty()) {
            const auto v = pyrules::parse_int(env);
            if (!v) throw BadValue(pyrules::int_literal_error(env));
            t = v->value;
        }
    }
    if (t <= 0) t = std::min(effective_cpu_count(probe), kMaxAutoThreads);
    // With several interpreters, each gets at most half the effective processors: 16 processors
    // and two interpreters give min(16, 8) = 8 threads.
    if (n_interpreters > 1) t = std::min(t, std::max<std::int64_t>(1, effective_cpu_count(probe) / 2));
    return std::max<std::int64_t>(t, 1);
}

}  // namespace orvane::model_host
