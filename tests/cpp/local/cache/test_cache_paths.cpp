#include <gtest/gtest.h>

#include <cstdlib>

#include "local/cache/cache_cap.h"
#include "local/cache/cache_paths.h"

using namespace orvane::local;

struct NormCase {
    const char* in;
    const char* out;
};

class Normpath : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normpath, FoldsLikeTheInterpreter) { EXPECT_EQ(normpath(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, Normpath,
                         ::testing::Values(NormCase{"", "."}, NormCase{"/a//b/./c/", "/a/b/c"},
                                           NormCase{"a/../../b", "../b"}, NormCase{"/../a", "/a"},
                                           NormCase{"//a/b", "//a/b"}, NormCase{"///a", "/a"},
                                           NormCase{"a/b/..", "a"}, NormCase{"./", "."}));

TEST(Paths, CacheRootReadsTheEnvironmentEachTime) {
    ::setenv("HOME", "/h", 1);
    ::unsetenv("ORVANE_CACHE_DIR");
    EXPECT_EQ(cache_root(), "/h/.cache/orvane");
    ::setenv("ORVANE_CACHE_DIR", "", 1);
    EXPECT_EQ(cache_root(), "");
    ::setenv("ORVANE_CACHE_DIR", "rel/x", 1);
    EXPECT_EQ(cache_root(), "rel/x");
    ::unsetenv("ORVANE_CACHE_DIR");
}

TEST(Paths, NameShapes) {
    const std::string hex(32, 'a');
    EXPECT_TRUE(is_entry_name("sha256-" + hex));
    EXPECT_FALSE(is_entry_name("sha256-" + std::string(32, 'A')));
    EXPECT_FALSE(is_entry_name("sha256-" + hex + "0"));
    EXPECT_FALSE(is_entry_name("notes"));

    auto w = work_name("sha256-" + hex + ".tmp.123");
    ASSERT_TRUE(w && w->pid);
    EXPECT_EQ(*w->pid, 123);
    w = work_name("sha256-" + hex + ".evict.tmp.7");
    ASSERT_TRUE(w && w->pid);
    EXPECT_EQ(*w->pid, 7);
    w = work_name("sha256-" + hex + ".tmp.99999999999999999999999");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->pid);
    EXPECT_FALSE(work_name("backup.tmp.1"));
    EXPECT_FALSE(work_name("sha256-" + hex + ".tmp."));
    EXPECT_FALSE(work_name("sha256-" + hex + ".tmp.1a"));
    EXPECT_FALSE(work_name("sha256-" + hex));
    EXPECT_EQ(unpack_dir_of("/c/avatars/sha256-" + hex, 42), "/c/avatars/sha256-" + hex + ".tmp.42");
}

struct CapCase {
    const char* setting;  // nullptr: unset
    std::int64_t bytes;
};

class Cap : public ::testing::TestWithParam<CapCase> {};

TEST_P(Cap, FromSetting) {
    std::optional<std::string> s;
    if (GetParam().setting) s = GetParam().setting;
    EXPECT_EQ(cap_bytes_for(s), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cap,
    ::testing::Values(CapCase{nullptr, 10000000000}, CapCase{"", 10000000000}, CapCase{"abc", 10000000000},
                      CapCase{" \t", 10000000000}, CapCase{"0x10", 10000000000}, CapCase{"1e", 10000000000},
                      CapCase{"2.5", 2500000000}, CapCase{" 1 ", 1000000000}, CapCase{"0.1", 100000000},
                      CapCase{"5.", 5000000000}, CapCase{"-3", 0}, CapCase{"-inf", 0}, CapCase{"1e-10", 0},
                      CapCase{"1e-400", 0}, CapCase{"nan", 10000000000}, CapCase{"INF", 10000000000},
                      CapCase{"infinity", 10000000000}, CapCase{"1e300", INT64_MAX},
                      CapCase{"1e400", 10000000000}, CapCase{"2_0", 20000000000},
                      CapCase{"\xc2\xa0" "2", 2000000000}));
