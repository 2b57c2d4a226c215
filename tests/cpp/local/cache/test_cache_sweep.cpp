/*
 * Checks the cache sweep, the holds that protect entries in use, and eviction of one entry. The
 * sweep runs on the fixed clock kNow; tests age entries and work directories by setting their
 * mtime relative to it, then check which paths survive. A hold is a shared flock on the entry's
 * manifest.json marker, and an exclusive lock on that marker makes a hold busy. A held entry
 * survives any sweep until its descriptor is closed. evict_entry is given a Judged snapshot of
 * inode and mtime and must leave an entry that was replaced or touched since.
 */
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <filesystem>

#include "cache_test_util.h"
#include "local/cache/cache_holds.h"
#include "local/cache/cache_paths.h"
#include "local/cache/cache_sweep.h"
#include "local/cache/fs_basic.h"

using namespace orvane::local;
using namespace orvane::local::testing;

namespace {

// One second in nanoseconds; every time in these tests is in nanoseconds.
constexpr std::int64_t kS = 1000000000LL;
// 2e9 seconds is 2e18 ns, well below INT64_MAX (about 9.2e18), so subtracting ages from it cannot
// overflow.
constexpr std::int64_t kNow = 2000000000LL * kS;

// Gives the sweep the fixed clock and this process's pid, with locking on unless asked otherwise.
SweepConfig config(bool locks = true) {
    SweepConfig c;
    c.now_ns = kNow;
    c.locks = locks;
    c.pid = ::getpid();
    return c;
}

// Only the byte cap is set here; every other hook keeps the value SweepHooks starts with.
SweepHooks cap_of(std::int64_t bytes) {
    SweepHooks h;
    h.cap_bytes = [bytes] { return bytes; };
    return h;
}

bool gone(const std::string& p) { return !fs::exists(fs::symlink_status(p)); }

// Makes a work directory holding one file, for the entry named by 32 copies of digit. It is either
// an unpack directory (.tmp.<pid>) or, with evict, an aside directory (.evict.tmp.<pid>). Its
// mtime is set idle_ns before kNow. The pid is text so that callers can pass digits too large for
// a pid.
std::string work_dir(const std::string& avatars, char digit, const std::string& pid, std::int64_t idle_ns,
                     bool evict = false) {
    std::string p = avatars + "/sha256-" + std::string(32, digit) + (evict ? ".evict" : "") + ".tmp." + pid;
    write_file(p + "/x.bin", "x");
    set_mtime_ns(p, kNow - idle_ns);
    return p;
}

}  // namespace

// Boundaries traced under cap 0. An entry idle exactly 3600 s is evicted, while one a nanosecond
// younger stays. A work directory idle exactly an hour stays. One idle a day plus 1 ns goes even
// though its pid (this process) is alive, while one idle exactly a day stays.
TEST(Sweep, IdleBoundaries) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string exactly = make_entry(av, 'a', 100);
    set_mtime_ns(exactly, kNow - 3600 * kS);
    std::string younger = make_entry(av, 'b', 100);
    set_mtime_ns(younger, kNow - 3600 * kS + 1);
    std::string tmp_exactly = work_dir(av, 'c', "999999999", 3600 * kS);
    std::string tmp_day = work_dir(av, 'd', std::to_string(::getpid()), 86400 * kS + 1);
    std::string tmp_live = work_dir(av, 'e', std::to_string(::getpid()), 86400 * kS);

    sweep(av, "", config(), cap_of(0));
    EXPECT_TRUE(gone(exactly));
    EXPECT_FALSE(gone(younger));
    EXPECT_FALSE(gone(tmp_exactly));
    EXPECT_TRUE(gone(tmp_day));
    EXPECT_FALSE(gone(tmp_live));
}

TEST(Sweep, OrderIsIdleThenSizeThenGreaterPath) {
    // Fields are idle time, then size. y has the largest idle time (20) and goes first. Among the
    // idle-10 candidates, z (size 7) beats x and w (size 5), and "/a/x" comes before "/a/w"
    // because the greater path goes first.
    std::vector<Candidate> c{{10, 5, "/a/x", "x", {}}, {20, 1, "/a/y", "y", {}}, {10, 7, "/a/z", "z", {}}, {10, 5, "/a/w", "w", {}}};
    std::sort(c.begin(), c.end(), evict_before);
    std::vector<std::string> order;
    for (auto& x : c) order.push_back(x.name);
    EXPECT_EQ(order, (std::vector<std::string>{"y", "z", "x", "w"}));
}

TEST(Sweep, StopsAtTheCapAndKeepsTheKeptEntry) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string a = make_entry(av, 'a', 400), b = make_entry(av, 'b', 400), c = make_entry(av, 'c', 400);
    set_mtime_ns(a, kNow - 5 * 3600 * kS);
    set_mtime_ns(b, kNow - 4 * 3600 * kS);
    set_mtime_ns(c, kNow - 6 * 3600 * kS);
    // Traced: 3 × 400 = 1200 bytes against a cap of 800. c is the idlest at 6 h but is the kept
    // entry, so a (5 h) is evicted, bringing the total to 800, and b stays.
    sweep(av, c, config(), cap_of(800));  // 1200 total: one eviction, and c is kept
    EXPECT_TRUE(gone(a));
    EXPECT_FALSE(gone(b));
    EXPECT_FALSE(gone(c));
    // No ".tmp." name remains, so the directory set aside during eviction is removed in the same
    // sweep.
    for (auto& e : fs::directory_iterator(av)) EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos);
}

TEST(Sweep, PidHookAskedOnlyBetweenAnHourAndADay) {
    TempDir t;
    const std::string av = t / "avatars";
    std::vector<std::int64_t> asked;
    SweepHooks h = cap_of(INT64_MAX);
    // Records every pid asked about and reports only 11 as alive.
    h.pid_alive = [&](std::int64_t pid) {
        asked.push_back(pid);
        return pid == 11;
    };
    // Traced: pids 11 and 12 are idle 2 h, inside the hour-to-day window, so they are asked. 11 is
    // alive and stays; 12's eviction directory is removed. 13 at 60 s is too young to ask, and 14
    // at 2 days is removed unasked. The 30-digit pid yields no pid, so that directory is removed
    // unasked despite being in the window.
    std::string live = work_dir(av, 'a', "11", 2 * 3600 * kS);
    std::string dead = work_dir(av, 'b', "12", 2 * 3600 * kS, true);
    std::string young = work_dir(av, 'c', "13", 60 * kS);
    std::string old = work_dir(av, 'd', "14", 2 * 86400 * kS);
    std::string huge = work_dir(av, 'e', "123456789012345678901234567890", 2 * 3600 * kS);
    sweep(av, "", config(), h);
    // Sorted first because directory listing order is unspecified.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::int64_t>{11, 12}));
    EXPECT_FALSE(gone(live));
    EXPECT_TRUE(gone(dead));
    EXPECT_FALSE(gone(young));
    EXPECT_TRUE(gone(old));
    EXPECT_TRUE(gone(huge));
}

TEST(Sweep, FailingHookEndsTheSweepQuietly) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string a = make_entry(av, 'a', 100);
    set_mtime_ns(a, kNow - 2 * 3600 * kS);
    SweepHooks h = cap_of(0);
    // A throwing du hook must be caught inside sweep, ending it without evicting the candidate.
    h.du = [](const std::string&) -> std::int64_t { throw std::runtime_error("boom"); };
    EXPECT_NO_THROW(sweep(av, "", config(), h));
    EXPECT_FALSE(gone(a));
    // A missing avatars directory raises nothing either.
    EXPECT_NO_THROW(sweep(t / "missing", "", config(), cap_of(0)));
}

TEST(Holds, SharedHoldAndExclusiveProbeConflict) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string e = make_entry(av, 'a', 100);
    EXPECT_FALSE(probe_in_use(e, 1e9, true));
    // A successful hold returns the descriptor that keeps the shared lock until it is closed.
    HoldAttempt h = hold_entry(e, true);
    ASSERT_EQ(h.result, HoldResult::kHeld);
    EXPECT_TRUE(probe_in_use(e, 1e9, true));  // our own hold counts too
    // still_holds confirms the descriptor still refers to the marker now at that path.
    EXPECT_TRUE(still_holds(e, h.fd));

    // Aged 2 h, the entry would be evicted under cap 0, but the shared hold blocks that. Closing
    // the descriptor lets the next sweep remove it.
    set_mtime_ns(e, kNow - 2 * 3600 * kS);
    sweep(av, "", config(), cap_of(0));
    EXPECT_FALSE(gone(e));
    ::close(h.fd);
    sweep(av, "", config(), cap_of(0));
    EXPECT_TRUE(gone(e));
}

TEST(Holds, ExclusiveLockMakesAHoldBusyAndAMissingMarkerVanished) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string e = make_entry(av, 'a', 100);
    // An exclusive flock on the marker, as an evictor takes, makes hold_entry report kBusy.
    int ex = ::open((e + "/manifest.json").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(ex, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(hold_entry(e, true).result, HoldResult::kBusy);
    ::close(ex);
    // Built without its marker: hold_entry reports kVanished whichever flag is passed. On a marked
    // entry the false flag gives kUnheld.
    std::string bare = make_entry(av, 'b', 100, false);
    EXPECT_EQ(hold_entry(bare, true).result, HoldResult::kVanished);
    EXPECT_EQ(hold_entry(bare, false).result, HoldResult::kVanished);
    EXPECT_EQ(hold_entry(e, false).result, HoldResult::kUnheld);
    // For a marker-less entry, probe_in_use with true reports not in use. With false it reports in
    // use at 604799 and not at 604800.
    EXPECT_FALSE(probe_in_use(bare, 0, true));
    EXPECT_TRUE(probe_in_use(bare, 604799, false));
    EXPECT_FALSE(probe_in_use(bare, 604800, false));
}

TEST(Holds, AHoldOnAReplacedEntryIsNoHold) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string e = make_entry(av, 'a', 100);
    HoldAttempt h = hold_entry(e, true);
    ASSERT_EQ(h.result, HoldResult::kHeld);
    // The entry is renamed aside and a new one published at the same name. still_holds then
    // reports false, since the held marker is no longer the one at that path.
    fs::rename(e, av + "/aside");
    make_entry(av, 'a', 100);
    EXPECT_FALSE(still_holds(e, h.fd));
    ::close(h.fd);
}

// A hit loses its entry to an eviction between the marker test and the
// open, and another process publishes the entry anew before the hold looks
// again: the new entry must not be handed out unlocked, or the next sweep
// can evict it while it is read.
TEST(Holds, AnEntryPublishedAfterTheFailedOpenIsHeldOnTheNextRoundNotUnheld) {
    TempDir t;
    const std::string av = t / "avatars";
    const std::string e = av + "/sha256-" + std::string(32, 'a');
    int published = 0;
    // The global hook runs when hold_entry's open fails. Here its first call publishes the entry,
    // so the first attempt sees the entry only after its open has already failed.
    g_hold_open_failed = [&](const std::string& dest) {
        if (published++ == 0) make_entry(av, 'a', 100);
        EXPECT_EQ(dest, e);
    };
    HoldAttempt first = hold_entry(e, true);
    // Cleared before the second attempt so the hook fires no more.
    g_hold_open_failed = nullptr;
    EXPECT_EQ(published, 1);
    EXPECT_EQ(first.result, HoldResult::kVanished);
    EXPECT_EQ(first.fd, -1);

    // The second round finds the republished entry and must take a real shared hold on it.
    HoldAttempt again = hold_entry(e, true);
    ASSERT_EQ(again.result, HoldResult::kHeld);
    set_mtime_ns(e, kNow - 2 * 3600 * kS);
    sweep(av, "", config(), cap_of(0));
    EXPECT_FALSE(gone(e + "/data.bin"));  // the hold keeps it from any sweep
    ::close(again.fd);
}

// Snapshots the inode and the lstat mtime in nanoseconds, the pair evict_entry compares against.
Judged judge(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return Judged{static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * kS + st.st_mtim.tv_nsec};
}

TEST(Evict, LeavesANewerDirectoryAtTheSameName) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string e = make_entry(av, 'a', 100);
    Judged judged = judge(e);
    fs::rename(e, av + "/elsewhere");
    make_entry(av, 'a', 100);  // published again after the sweep read its listing
    const std::string name = fs::path(e).filename();
    // With locks on or off, the new directory's differing inode makes evict_entry report kInUse
    // and leave it in place.
    for (bool locks : {true, false})
        EXPECT_EQ(evict_entry(av, name, locks, ::getpid(), judged), EvictResult::kInUse);
    EXPECT_TRUE(fs::exists(e + "/manifest.json"));

    // A fresh judgement matches, so the entry is removed and nothing remains at its aside name
    // either.
    EXPECT_EQ(evict_entry(av, name, true, ::getpid(), judge(e)), EvictResult::kRemoved);
    EXPECT_TRUE(gone(e));
    EXPECT_TRUE(gone(av + "/" + evict_name_of(name, ::getpid())));
}

TEST(Evict, LeavesAnEntryUsedSinceItWasJudged) {
    TempDir t;
    const std::string av = t / "avatars";
    for (bool locks : {true, false}) {
        std::string e = make_entry(av, locks ? 'a' : 'b', 100);
        set_mtime_ns(e, kNow - 2 * 3600 * kS);
        Judged judged = judge(e);
        touch_now(e);  // a hit in another process
        // The touched mtime no longer matches the judgement, so eviction reports kInUse.
        EXPECT_EQ(evict_entry(av, fs::path(e).filename(), locks, ::getpid(), judged), EvictResult::kInUse);
        EXPECT_TRUE(fs::exists(e + "/data.bin"));
    }
}

TEST(Evict, ALeftoverAtTheAsideNameIsClearedFirst) {
    TempDir t;
    const std::string av = t / "avatars";
    std::string e = make_entry(av, 'a', 100);
    std::string aside = av + "/" + evict_name_of(fs::path(e).filename().string(), ::getpid());
    // A leftover directory already sits at this process's aside name; eviction still succeeds and
    // removes both it and the entry.
    write_file(aside + "/old/leftover.bin", "old");
    EXPECT_EQ(evict_entry(av, fs::path(e).filename(), true, ::getpid(), judge(e)), EvictResult::kRemoved);
    EXPECT_TRUE(gone(e));
    EXPECT_TRUE(gone(aside));
}

// This process and pid 1 are alive. Zero, negative values, INT64_MAX and 2^31, which is beyond the
// range of a 32-bit pid, are all reported not alive.
TEST(PidAlive, RangeAndLiveness) {
    EXPECT_TRUE(pid_alive(::getpid()));
    EXPECT_TRUE(pid_alive(1));
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(-1));
    EXPECT_FALSE(pid_alive(INT64_MAX));
    EXPECT_FALSE(pid_alive(static_cast<std::int64_t>(1) << 31));
}
