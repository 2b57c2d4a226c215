/*
 * Checks effective_cpu_count and default_threads against a fake system tree. FakeSystem points a
 * CpuProbe's proc and sys roots into a scratch directory and supplies the online count and
 * affinity through callbacks. Its helpers write cgroup membership, per-group v2 cpu.max files, and
 * v1 quota and period files. The count is the platform count, lowered by affinity and by the
 * tightest quota found, and default_threads turns it into a thread count from a divisor, a
 * requested count and an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "model_host/bundle/cpu.h"
#include "model_host/bundle/errors.h"
#include "temp_dir.h"

using namespace orvane::model_host;
using orvane::model_host::testing::TempDir;

namespace {

// A fake /proc and /sys under one scratch directory.
class FakeSystem {
public:
    explicit FakeSystem(std::int64_t cpus, std::optional<std::int64_t> affinity = std::nullopt) {
        probe.proc_root = (dir.path() / "proc").string();
        probe.sys_root = (dir.path() / "sys").string();
        // The callbacks capture by value, so they stay valid after the constructor returns.
        probe.online_cpus = [cpus] { return cpus; };
        probe.affinity_cpus = [affinity] { return affinity; };
    }
    void cgroup(const std::string& content) const { dir.write("proc/self/cgroup", content); }
    // `group` relative to the v2 root, "" for the root itself.
    void cpu_max(const std::string& group, const std::string& content) const {
        // group is joined as text, so "" names the root's cpu.max and "/a" names
        // sys/fs/cgroup/a/cpu.max.
        dir.write("sys/fs/cgroup" + group + "/cpu.max", content);
    }
    void v1(const std::string& quota, const std::string& period) const {
        dir.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", quota);
        dir.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", period);
    }
    std::int64_t count() const { return effective_cpu_count(probe); }

    TempDir dir;
    CpuProbe probe;
};

class ScopedEnv {
public:
    // The prior value is saved so the destructor can restore it; a null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// An unknown count of 0 with no affinity gives 8. Affinity lowers the count but never raises it,
// and the result never drops below 1.
TEST(EffectiveCpuCount, PlatformCountAndAffinity) {
    EXPECT_EQ(FakeSystem(0).count(), 8);  // cannot tell, no affinity call, no files
    EXPECT_EQ(FakeSystem(16, 3).count(), 3);
    EXPECT_EQ(FakeSystem(2, 6).count(), 2);
    EXPECT_EQ(FakeSystem(0, 0).count(), 1);
}

struct QuotaCase {
    const char* label;
    const char* cgroup;                                        // nullptr: no file
    std::vector<std::pair<std::string, std::string>> cpu_max;  // group -> content
    std::optional<std::pair<std::string, std::string>> v1;
    std::int64_t want;  // on 16 processors
};

class Quota : public ::testing::TestWithParam<QuotaCase> {};

// Each case writes only the files it lists, on 16 processors, so the reader sees exactly that
// tree.
TEST_P(Quota, LimitsTheCount) {
    const auto& c = GetParam();
    FakeSystem sys(16);
    if (c.cgroup) sys.cgroup(c.cgroup);
    for (const auto& [group, content] : c.cpu_max) sys.cpu_max(group, content);
    if (c.v1) sys.v1(c.v1->first, c.v1->second);
    EXPECT_EQ(sys.count(), c.want);
}

// The leading space separates the period from the quota written before it.
const std::string kPeriod = " 100000\n";

// A quota is quota/period rounded up: 150000/100000 = 1.5 gives 2, and 50000 gives 1. Every level
// from the v2 group up to the root is read, and the lowest wins: 2 among max, 3, 2 and max. A
// count above 16 is held at 16, and a negative level is ignored without hiding others. The v1
// files are used only when no v2 file was read. An unlimited, non-integer or zero-period level
// still counts as read, while a one-field cpu.max counts as unread.
INSTANTIATE_TEST_SUITE_P(
    Cgroups, Quota,
    ::testing::Values(
        QuotaCase{"no_files", nullptr, {}, std::nullopt, 16},
        QuotaCase{"one_and_a_half", "0::/app\n", {{"/app", "150000" + kPeriod}}, std::nullopt, 2},
        QuotaCase{"half", "0::/app\n", {{"/app", "50000" + kPeriod}}, std::nullopt, 1},
        QuotaCase{"whole", "0::/app\n", {{"/app", "100000" + kPeriod}}, std::nullopt, 1},
        QuotaCase{"nested_lowest_wins", "1:cpu:/x\n0::/a/b/c\n",
                  {{"/a/b/c", "max" + kPeriod}, {"/a/b", "300000" + kPeriod},
                   {"/a", "200000" + kPeriod}, {"", "max" + kPeriod}},
                  std::nullopt, 2},
        QuotaCase{"child_tighter_than_parent", "0::/a/b\n",
                  {{"/a/b", "250000" + kPeriod}, {"/a", "900000" + kPeriod}}, std::nullopt, 3},
        QuotaCase{"root_level_counts", "0::/a\n", {{"", "300000" + kPeriod}}, std::nullopt, 3},
        QuotaCase{"trailing_slashes_dropped", "0::/a//\n", {{"/a", "400000" + kPeriod}},
                  std::nullopt, 4},
        QuotaCase{"max_everywhere_skips_v1", "0::/a\n",
                  {{"/a", "max" + kPeriod}, {"", "max" + kPeriod}}, std::pair{"100000", "100000"}, 16},
        QuotaCase{"no_v2_line_reads_root_only", "1:cpu:/x\n",
                  {{"", "200000" + kPeriod}, {"/x", "100000" + kPeriod}}, std::nullopt, 2},
        QuotaCase{"slash_only_reads_root", "0::/\n", {{"", "300000" + kPeriod}}, std::nullopt, 3},
        QuotaCase{"missing_cgroup_file_reads_root", nullptr, {{"", "500000" + kPeriod}},
                  std::nullopt, 5},
        QuotaCase{"no_cpu_max_falls_back_to_v1", "0::/a\n", {}, std::pair{"250000\n", " 100000 "}, 3},
        QuotaCase{"one_field_counts_as_unread", "0::/a\n", {{"/a", "50000\n"}},
                  std::pair{"200000", "100000"}, 2},
        QuotaCase{"non_integer_quota_is_read_without_limit", "0::/a\n", {{"/a", "lots" + kPeriod}},
                  std::pair{"100000", "100000"}, 16},
        QuotaCase{"zero_period_gives_no_ratio", "0::/a\n", {{"/a", "100000 0\n"}},
                  std::pair{"100000", "100000"}, 16},
        QuotaCase{"v1_unlimited", nullptr, {}, std::pair{"-1", "100000"}, 16},
        QuotaCase{"v1_not_integer", nullptr, {}, std::pair{"1.5", "100000"}, 16},
        QuotaCase{"v1_period_missing", nullptr, {}, std::pair{"100000", ""}, 16},
        QuotaCase{"negative_level_hides_no_other", "0::/a\n",
                  {{"/a", "-5" + kPeriod}, {"", "200000" + kPeriod}}, std::nullopt, 2},
        QuotaCase{"quota_above_count", "0::/a\n", {{"/a", "6400000" + kPeriod}}, std::nullopt, 16}),
    [](const auto& info) { return std::string(info.param.label); });

// A bad byte in the v2 line throws. The bad line after it is never decoded, and the undecodable
// cpu.max is skipped, so v1's 100000/100000 gives 1.
TEST(EffectiveCpuCount, UndecodableCgroupLineIsAnError) {
    FakeSystem sys(4);
    sys.cgroup("0::/bad\xff\n");
    EXPECT_THROW(sys.count(), Utf8Error);
    // Bytes after the v2 line are never looked at, and bad cpu.max text is skipped.
    FakeSystem later(4);
    later.cgroup("0::/a\n9:x:/\xff\n");
    later.cpu_max("/a", "\xff\xfe 100000\n");
    later.v1("100000", "100000");
    EXPECT_EQ(later.count(), 1);
}

// Arguments are the divisor, the requested count and the probe, with the variable unset. With
// divisor 1, a positive request is taken as given, even 64 on 4 processors, and 0 or less goes
// automatic: 6 on six, 24 on thirty-two. With divisor 2, the result is capped at the count halved
// and is at least 1: 16 on eight gives 4, on seventeen 8, on one or two 1.
TEST(DefaultThreads, RequestedEnvironmentAndAutomatic) {
    ScopedEnv clear("LIBVORTA_THREADS", nullptr);
    FakeSystem four(4), six(6), eight(8), seventeen(17), thirty_two(32), one(1), two(2);

    EXPECT_EQ(default_threads(1, 6, four.probe), 6);
    EXPECT_EQ(default_threads(1, 64, four.probe), 64);
    EXPECT_EQ(default_threads(1, 0, thirty_two.probe), 24);
    EXPECT_EQ(default_threads(1, 0, six.probe), 6);
    EXPECT_EQ(default_threads(1, -5, six.probe), 6);
    EXPECT_EQ(default_threads(2, 16, eight.probe), 4);
    EXPECT_EQ(default_threads(2, 16, one.probe), 1);
    EXPECT_EQ(default_threads(2, 16, two.probe), 1);
    EXPECT_EQ(default_threads(2, 16, seventeen.probe), 8);
    EXPECT_EQ(default_threads(2, 0, six.probe), 3);
    EXPECT_EQ(default_threads(2, 1, six.probe), 1);
}

// The variable is read only when no positive count is requested. It accepts surrounding whitespace
// and a plus sign, and empty, zero or negative text falls back to the automatic 6.
TEST(DefaultThreads, LibvortaThreads) {
    FakeSystem six(6);
    const std::pair<const char*, std::int64_t> cases[] = {
        {"12", 12}, {" 12 ", 12}, {"+3", 3}, {"", 6}, {"0", 6}, {"-3", 6},
        {"\xc2\xa0" "4", 4},  // a Unicode space around the number, as int() allows
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv env("LIBVORTA_THREADS", value);
        EXPECT_EQ(default_threads(1, 0, six.probe), want) << "'" << value << "'";
    }
    {
        ScopedEnv env("LIBVORTA_THREADS", "12");
        EXPECT_EQ(default_threads(1, 5, six.probe), 5);  // a request wins
        EXPECT_EQ(default_threads(2, 0, six.probe), 3);  // and the cap still applies
    }
    // int() does not skip the separators 0x1C..0x1F, though str.strip() would.
    for (const char* bad : {"many", " ", "1.5", "\x1c" "4"}) {
        ScopedEnv env("LIBVORTA_THREADS", bad);
        EXPECT_THROW(default_threads(1, 0, six.probe), BadValue) << "'" << bad << "'";
        EXPECT_EQ(default_threads(1, 2, six.probe), 2);  // not read when a count is given
    }
}

}  // namespace
