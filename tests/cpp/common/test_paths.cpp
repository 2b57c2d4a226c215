/*
 * Tests path_join, which adds no second separator, ignores an empty base and lets an absolute
 * second part replace the first. It also tests expand_user, which takes ~ from HOME without its
 * trailing slash, maps ~name to that user's home and leaves unknown users alone. expand_home
 * expands only the caller's own ~.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/paths.h"

using namespace orvane;

TEST(Paths, JoinAddsOneSeparator) {
    EXPECT_EQ(path_join("a", "b"), "a/b");
    EXPECT_EQ(path_join("a/", "b"), "a/b");
    EXPECT_EQ(path_join("", "avatars"), "avatars");
    EXPECT_EQ(path_join("a", "/abs"), "/abs");
}

TEST(Paths, ExpandUser) {
    ::setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(expand_user("~"), "/home/tester");
    EXPECT_EQ(expand_user("~/c"), "/home/tester/c");
    EXPECT_EQ(expand_user("~root/c"), "/root/c");
    EXPECT_EQ(expand_user("~no-such-user-here/c"), "~no-such-user-here/c");
    EXPECT_EQ(expand_user("a/~/b"), "a/~/b");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(expand_user("~"), "/");
}

TEST(Paths, ExpandHomeOnlyForTheOwnUser) {
    ::setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(expand_home("~"), "/home/tester");
    EXPECT_EQ(expand_home("~/c"), "/home/tester/c");
    EXPECT_EQ(expand_home("~root/c"), "~root/c");
    EXPECT_EQ(expand_home("a/~/b"), "a/~/b");
}
