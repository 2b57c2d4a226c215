#include <gtest/gtest.h>

#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cache_test_util.h"
#include "local/cache/cache_holds.h"
#include "local/cache/cache_materialise.h"

using namespace orvane::local;
using namespace orvane::local::testing;

namespace {

constexpr const char* kKey = "sha256-0123456789abcdef0123456789abcdef";

// Hooks over the real holds, with an unpacker that writes a small avatar.
MaterialiseHooks hooks_for(const std::string& root, std::vector<int>& held, int& unpacks) {
    MaterialiseHooks h;
    h.pid = ::getpid();
    h.cache_root = [root] { return root; };
    h.content_key = [](const std::string&, const FileStat&, const std::string&) { return std::string(kKey); };
    h.hold = [&held](const std::string& dest) {
        HoldAttempt a = hold_entry(dest, true);
        if (a.result == HoldResult::kHeld) held.push_back(a.fd);
        return a.result != HoldResult::kVanished;
    };
    h.sweep = [](const std::string&, const std::string&) {};
    h.swept = [] { return true; };
    h.set_swept = [] {};
    h.load_unfold = [&unpacks] {
        return std::function<void(const std::string&, const std::string&)>(
            [&unpacks](const std::string&, const std::string& dir) {
                ++unpacks;
                write_file(dir + "/model.bin", "model");
                write_file(dir + "/manifest.json", "{}");
            });
    };
    return h;
}

// An avatar file at `src` and its finished entry at `dest` (model.bin holding
// `model`), the entry's marker locked exclusively through the returned
// descriptor (-1 when the lock could not be taken).
int locked_entry(const std::string& src, const std::string& dest, const std::string& model) {
    write_file(src, "avatar");
    write_file(dest + "/model.bin", model);
    write_file(dest + "/manifest.json", "{}");
    int ex = ::open((dest + "/manifest.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (ex >= 0 && ::flock(ex, LOCK_EX | LOCK_NB) != 0) {
        ::close(ex);
        return -1;
    }
    return ex;
}

}  // namespace

// A present entry whose marker someone keeps locked exclusively, for good:
// the hit hands it out without a hold, never unpacks over it and never fails.
// An evictor that sets the entry aside while the hit waits makes the hit
// unpack once and hold what it published.
TEST(Materialise, ARefusedHoldNeverUnpacksOverAPresentEntry) {
    for (bool evicted : {false, true}) {
        SCOPED_TRACE(evicted ? "set aside during the wait" : "locked for good");
        TempDir t;
        const std::string src = t / "a.imx", dest = t / (std::string("cache/avatars/") + kKey);
        const int ex = locked_entry(src, dest, "old");
        ASSERT_GE(ex, 0);
        std::thread evictor([&] {
            if (!evicted) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::filesystem::rename(dest, dest + ".evict.tmp.1");
            std::filesystem::remove_all(dest + ".evict.tmp.1");
        });

        std::vector<int> held;
        int unpacks = 0;
        std::optional<std::string> got;
        EXPECT_NO_THROW(got = materialise(src, hooks_for(t / "cache", held, unpacks)));
        evictor.join();
        ::close(ex);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, dest);
        EXPECT_EQ(unpacks, evicted ? 1 : 0);
        EXPECT_EQ(held.size(), evicted ? 1u : 0u);
        EXPECT_EQ(read_file(dest + "/model.bin"), evicted ? "model" : "old");
        EXPECT_FALSE(std::filesystem::exists(dest + ".tmp." + std::to_string(::getpid())));
        for (int fd : held) ::close(fd);
    }
}

// An evicting process that took its exclusive lock and was then descheduled
// (a loaded machine) keeps every hit busy for as long as it sleeps; the hit
// must wait it out and hand out the entry, not report the entry as failed.
TEST(Materialise, AnEvictorStalledOnItsLockDelaysAHitButDoesNotFailIt) {
    TempDir t;
    const std::string src = t / "a.imx", dest = t / (std::string("cache/avatars/") + kKey);
    const int ex = locked_entry(src, dest, "model");
    ASSERT_GE(ex, 0);
    std::thread evictor([ex] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::close(ex);
    });

    std::vector<int> held;
    int unpacks = 0;
    std::optional<std::string> got;
    EXPECT_NO_THROW(got = materialise(src, hooks_for(t / "cache", held, unpacks)));
    evictor.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, dest);
    EXPECT_EQ(held.size(), 1u);  // handed out under a shared lock
    EXPECT_EQ(read_file(dest + "/model.bin"), "model");
    EXPECT_FALSE(std::filesystem::exists(dest + ".tmp." + std::to_string(::getpid())));
    for (int fd : held) ::close(fd);
}
