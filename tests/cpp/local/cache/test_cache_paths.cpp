/*
 * Checks the cache's path and setting helpers without touching the disk: normpath's folding of
 * path text, and cache_root's choice between ORVANE_CACHE_DIR and HOME. It also checks the
 * accepted shapes of entry and work directory names, and cap_bytes_for's parse of the size setting
 * into bytes. Each table case carries a name, which the instantiation uses as the test name so a
 * failure shows the input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "local/cache/cache_cap.h"
#include "local/cache/cache_paths.h"

using namespace orvane::local;

struct NormCase {
    const char* name;
    const char* in;
    const char* out;
};

class Normpath : public ::testing::TestWithParam<NormCase> {};

// The cases show the folding rules. Empty text becomes ".". Exactly two leading slashes are kept
// but three fold to one. ".." at the root is dropped, but kept when a relative path climbs above
// its start.
TEST_P(Normpath, FoldsLikeTheInterpreter) { EXPECT_EQ(normpath(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, Normpath,
                         ::testing::Values(NormCase{"empty", "", "."},
                                           NormCase{"doubled_slashes_and_dots", "/a//b/./c/", "/a/b/c"},
                                           NormCase{"relative_climbs_above", "a/../../b", "../b"},
                                           NormCase{"root_has_no_parent", "/../a", "/a"},
                                           NormCase{"two_leading_slashes_kept", "//a/b", "//a/b"},
                                           NormCase{"three_leading_slashes_fold", "///a", "/a"},
                                           NormCase{"trailing_parent", "a/b/..", "a"}, NormCase{"dot_slash", "./", "."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The environment is reread on each call. With ORVANE_CACHE_DIR unset the root is HOME plus
// "/.cache/orvane". Once the variable is set, even to empty text or a relative path, its value is
// returned as it stands.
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
    // An entry name is "sha256-" followed by exactly 32 lowercase hex digits.
    EXPECT_TRUE(is_entry_name("sha256-" + hex));
    EXPECT_FALSE(is_entry_name("sha256-" + std::string(32, 'A')));
    EXPECT_FALSE(is_entry_name("sha256-" + hex + "0"));
    EXPECT_FALSE(is_entry_name("notes"));

    // work_name matches an entry name followed by ".tmp.<digits>" or ".evict.tmp.<digits>". A
    // digit run too large for a pid still matches but yields no pid. Missing digits, a non-digit
    // character, no suffix or a non-entry prefix give no match.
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
    // unpack_dir_of appends ".tmp." and the given pid to the entry path.
    EXPECT_EQ(unpack_dir_of("/c/avatars/sha256-" + hex, 42), "/c/avatars/sha256-" + hex + ".tmp.42");
}

struct CapCase {
    const char* name;
    const char* setting;  // nullptr: unset
    std::int64_t bytes;
};

class Cap : public ::testing::TestWithParam<CapCase> {};

// An unset setting is passed as an empty optional, not as empty text, so "unset" and "empty" are
// tested apart.
TEST_P(Cap, FromSetting) {
    std::optional<std::string> s;
    if (GetParam().setting) s = GetParam().setting;
    EXPECT_EQ(cap_bytes_for(s), GetParam().bytes);
}

// The setting is a decimal count of gigabytes scaled by 1e9 and truncated: "2.5" gives 2500000000,
// "1e-10" gives 0.1 bytes and so 0. Unset, empty, unparsable text, NaN and positive infinity fall
// back to 10000000000; "1e400" overflows to infinity and falls back too. Negative values give 0. A
// finite 1e300 clamps to INT64_MAX. An underscore between digits and a leading no-break space are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cap,
    ::testing::Values(CapCase{"unset", nullptr, 10000000000}, CapCase{"empty", "", 10000000000},
                      CapCase{"letters", "abc", 10000000000}, CapCase{"white_space", " \t", 10000000000},
                      CapCase{"hexadecimal", "0x10", 10000000000},
                      CapCase{"exponent_without_digits", "1e", 10000000000},
                      CapCase{"fraction", "2.5", 2500000000}, CapCase{"in_spaces", " 1 ", 1000000000},
                      CapCase{"tenth", "0.1", 100000000}, CapCase{"no_fraction_digits", "5.", 5000000000},
                      CapCase{"negative", "-3", 0}, CapCase{"minus_infinity", "-inf", 0},
                      CapCase{"below_a_byte", "1e-10", 0}, CapCase{"underflow", "1e-400", 0},
                      CapCase{"nan", "nan", 10000000000}, CapCase{"infinity_upper", "INF", 10000000000},
                      CapCase{"infinity_word", "infinity", 10000000000},
                      CapCase{"beyond_int64", "1e300", INT64_MAX},
                      CapCase{"overflow_to_infinity", "1e400", 10000000000},
                      CapCase{"underscore", "2_0", 20000000000},
                      CapCase{"no_break_space", "\xc2\xa0" "2", 2000000000}),
    [](const auto& info) { return std::string(info.param.name); });
