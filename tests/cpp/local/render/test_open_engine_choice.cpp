/*
 * Checks three helpers used in choosing and building an engine: is_service_code's exact text
 * pattern, path_exists on a real temporary tree, and the clause order of build_error_action.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "local/render/engine_choice.h"

using namespace orvane::local::engine_choice;

// A single trailing newline is allowed after the ten characters. Two newlines are not, nor a
// newline after nine characters, nor any leading or inner whitespace or non-ASCII byte.
TEST(OpenServiceCode, MatchesTenCapitalsOrDigitsAfterALetter) {
    for (const char* t : {"ABCDE12345", "ZZZZZZZZZZ", "A000000000", "ABCDE12345\n"})
        EXPECT_TRUE(is_service_code(t)) << t;
    for (const char* t : {"abcde12345", "1BCDE12345", "ABCDE1234", "ABCDE123456", "ABCDE12345\n\n",
                          "ABCDE1234\n", "ABCDE 2345", "ABCDE12345 ", "\nABCDE12345", "",
                          "ABCDE1234\xc3\x89"})
        EXPECT_FALSE(is_service_code(t)) << t;
}

TEST(OpenPathExists, FollowsLinksAndTreatsOddPathsAsMissing) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("orvane-open-exists-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "avatar.imx";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The link points at a name that is never created, so a check that follows links finds
    // nothing.
    fs::create_symlink(dir / "gone", dir / "dangling");

    EXPECT_TRUE(path_exists(file.string()));
    EXPECT_TRUE(path_exists(dir.string()));
    EXPECT_FALSE(path_exists((dir / "missing").string()));
    EXPECT_FALSE(path_exists((dir / "dangling").string()));
    // A name with an embedded NUL is reported as missing rather than being cut at the NUL.
    EXPECT_FALSE(path_exists(file.string() + std::string(1, '\0') + "x"));
    fs::remove_all(dir);
}

// The flags accumulate, so the ranking shown is avatar_error, engine_unavailable, avatar_outdated,
// engine_failed, os_error.
TEST(OpenBuildErrors, FirstMatchingClauseWins) {
    BuildError e;
    EXPECT_EQ(build_error_action(e), BuildAction::Reraise);  // anything else passes
    e.os_error = true;
    EXPECT_EQ(build_error_action(e), BuildAction::RefuseCouldNotPrepare);
    e.engine_failed = true;
    EXPECT_EQ(build_error_action(e), BuildAction::RefuseFailed);
    e.avatar_outdated = true;
    EXPECT_EQ(build_error_action(e), BuildAction::RaiseOutdated);
    e.engine_unavailable = true;
    EXPECT_EQ(build_error_action(e), BuildAction::RefuseNotSupported);
    e.avatar_error = true;  // a public error is never mapped again
    EXPECT_EQ(build_error_action(e), BuildAction::Reraise);
}
