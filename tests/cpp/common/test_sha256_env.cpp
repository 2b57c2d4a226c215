/*
 * Checks the SHA-256 helpers and env_get. One-shot and piecewise hashing must agree. A file just
 * over 1 MiB must hash like its bytes in memory, and a missing file throws std::system_error.
 * env_get must tell an unset variable (empty optional) from one set to the empty string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/env.h"
#include "common/pyrules/space.h"
#include "common/sha256.h"

using namespace orvane;

TEST(Sha256, KnownVectorsInOnePieceAndInPieces) {
    EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(to_hex(h.digest()), to_hex(sha256("abc")));
}

TEST(Sha256, FileMatchesBytesAcrossBlockBoundary) {
    auto p = std::filesystem::temp_directory_path() / "orvane_sha_test.bin";
    // 2^20 + 17 bytes leaves 17 bytes past a whole number of 64-byte blocks.
    std::string data((1 << 20) + 17, 'x');
    { std::ofstream(p, std::ios::binary) << data; }
    EXPECT_EQ(to_hex(sha256_file(p)), to_hex(sha256(data)));
    std::filesystem::remove(p);
    EXPECT_THROW(sha256_file(p), std::system_error);
}

TEST(Env, UnsetEmptyAndSetAreDistinct) {
    ::unsetenv("ORVANE_TEST_ENV");
    EXPECT_FALSE(env_get("ORVANE_TEST_ENV").has_value());
    ::setenv("ORVANE_TEST_ENV", "", 1);
    EXPECT_EQ(env_get("ORVANE_TEST_ENV"), std::string());
    ::setenv("ORVANE_TEST_ENV", "  OFF ", 1);
    EXPECT_EQ(pyrules::strip_lower(*env_get("ORVANE_TEST_ENV")), "off");
    ::unsetenv("ORVANE_TEST_ENV");
}
