/*
 * Checks run_capture, which runs a program and returns its exit status and both output streams,
 * along with how a signal death and a start failure are reported. It also checks the argument list
 * that ffmpeg_decode_argv builds for a decode and is_regular_file's answers for files, links,
 * directories and odd paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "local/render/child_process.h"
#include "local/render/ffmpeg_decode.h"

using namespace orvane::local;
namespace fs = std::filesystem;

TEST(RunCapture, CollectsBothStreamsLargerThanAPipe) {
    // 1 MB on each stream: reading one pipe to its end before the other would deadlock.
    auto r = run_capture({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 3"});
    // A normal exit reports the program's own exit code.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(RunCapture, SignalGivesNegativeStatus) {
    auto r = run_capture({"sh", "-c", "kill -9 $$"});
    // A death by signal is reported as the negated signal number.
    EXPECT_EQ(r.status, -9);
}

TEST(RunCapture, MissingProgramIsENOENT) {
    try {
        // A program that cannot be started throws std::system_error carrying ENOENT.
        run_capture({"orvane-no-such-program-here"});
        FAIL() << "expected a start failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(FfmpegDecode, PathIsOneFileArgumentWhateverItLooksLike) {
    // Every path is passed as the single argument after -i with a "file:" prefix, even text that
    // looks like an option, stdin, a URL or a concat list. The argv has 13 items, the sample rate
    // at index 7 and "-" last.
    for (std::string p : {"-y", "-", "pipe:0", "concat:a|b", "a b.wav", "http://x/y"}) {
        auto argv = ffmpeg_decode_argv(p, 16000);
        ASSERT_EQ(argv.size(), 13u);
        EXPECT_EQ(argv[4], "-i");
        EXPECT_EQ(argv[5], "file:" + p);
        EXPECT_EQ(argv[7], "16000");
        EXPECT_EQ(argv[12], "-");
    }
}

TEST(FfmpegDecode, RegularFileTest) {
    auto dir = fs::temp_directory_path() / ("orvane-rf-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.wav") << "x";
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_symlink(dir / "a.wav", dir / "link");
    // Links are followed: a link to a file is true, a dangling link false. Directories, missing
    // paths and a path with an embedded NUL byte are all false.
    EXPECT_TRUE(is_regular_file((dir / "a.wav").string()));
    EXPECT_TRUE(is_regular_file((dir / "link").string()));
    EXPECT_FALSE(is_regular_file(dir.string()));
    EXPECT_FALSE(is_regular_file((dir / "dangling").string()));
    EXPECT_FALSE(is_regular_file((dir / "missing").string()));
    EXPECT_FALSE(is_regular_file((dir / "a.wav").string() + std::string("\0x", 2)));
    fs::remove_all(dir);
}
