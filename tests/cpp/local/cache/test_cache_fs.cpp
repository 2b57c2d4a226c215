/*
 * Checks the cache's filesystem helpers: removing a tree without following symbolic links, sizing
 * a tree with links counted by their own size, hashing a file into a 32-hex-digit content key, and
 * the on-disk memo that records that key. The key tests compute the expected digest directly with
 * sha256. They then check that content_key stores it in a memo under the avatars directory's .idx
 * folder, and that later calls read the memo back instead of hashing again. Memo parsing is
 * checked against a table of accepted and rejected texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cache_test_util.h"
#include "common/sha256.h"
#include "local/cache/cache_key.h"
#include "local/cache/fs_error.h"
#include "local/cache/fs_remove.h"
#include "local/cache/fs_size.h"

using namespace orvane::local;
using namespace orvane::local::testing;

// Three links all point at "outside": a directory link inside the tree, a file link, and a
// top-level directory link. A remover that followed any of them would delete keep.txt.
TEST(RemoveTree, NeverFollowsLinks) {
    TempDir t;
    write_file(t / "outside/keep.txt", "keep");
    write_file(t / "victim/a/b.bin", "b");
    fs::create_directory_symlink(t / "outside", t / "victim/a/dirlink");
    fs::create_symlink(t / "outside/keep.txt", t / "victim/filelink");
    fs::create_directory_symlink(t / "outside", t / "toplink");

    remove_tree(t / "victim");
    // symlink_status is used so that a link left behind still counts as present; plain exists
    // would follow it and could report a dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "victim")));
    remove_tree(t / "toplink");  // the link goes, its target stays
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "toplink")));
    EXPECT_EQ(read_file(t / "outside/keep.txt"), "keep");
    // A missing path is allowed; the call must not throw.
    remove_tree(t / "missing");  // nothing there: no error
}

TEST(TreeSize, CountsLinksByTheirOwnSize) {
    TempDir t;
    write_file(t / "tree/a.bin", std::string(100, 'a'));
    write_file(t / "tree/sub/b.bin", std::string(50, 'b'));
    write_file(t / "big.bin", std::string(100000, 'z'));
    fs::create_symlink(t / "big.bin", t / "tree/to-big");
    fs::create_directory_symlink(t.str(), t / "tree/to-dir");
    fs::create_symlink(t / "nothing", t / "tree/broken");
    // The expected total adds each link's own lstat size (the link itself, not the 100000-byte
    // target). tree_size must not descend through to-dir, whose target holds both the tree and
    // big.bin.
    std::int64_t links = 0;
    for (const char* n : {"tree/to-big", "tree/broken"}) {
        struct stat st {};
        ::lstat((t / n).c_str(), &st);
        links += st.st_size;
    }
    EXPECT_EQ(tree_size(t / "tree"), 150 + links);
    // A missing path sizes to 0 rather than raising an error.
    EXPECT_EQ(tree_size(t / "nothing"), 0);
}

TEST(ContentKey, HashesAcrossBlocksAndRemembers) {
    TempDir t;
    // The length is 4 MiB plus 123 bytes, so the data is not a whole number of MiB. The i * 31
    // pattern keeps the bytes from being uniform.
    std::string data((4u << 20) + 123, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    write_file(t / "a.imx", data);
    // The expected key is the first 32 hex characters of the SHA-256 digest, that is, its first 16
    // bytes.
    const std::string want = orvane::to_hex(orvane::sha256(data)).substr(0, 32);
    EXPECT_EQ(hash_file_hex32(t / "a.imx"), want);

    FileStat st = stat_file(t / "a.imx");
    const std::string avatars = t / "cache/avatars";
    EXPECT_EQ(content_key(t / "a.imx", st, avatars), "sha256-" + want);
    // The memo file is named by hex32_of the memo identity. A change in path, size, time or inode
    // therefore points at a different memo.
    std::string memo = avatars + "/.idx/" + hex32_of(memo_identity(t / "a.imx", st));
    EXPECT_EQ(read_file(memo), want);
    // No per-process file named memo.<pid> is left behind after the memo is written.
    EXPECT_FALSE(fs::exists(memo + "." + std::to_string(::getpid())));

    // A valid memo is trusted: the file is not read again.
    write_file(memo, std::string(32, 'e'));
    EXPECT_EQ(content_key(t / "a.imx", st, avatars), "sha256-" + std::string(32, 'e'));
    // Hashing a missing file throws FsError rather than returning a key.
    EXPECT_THROW(hash_file_hex32(t / "gone.imx"), FsError);
}

TEST(ContentKey, MemoIdentityIsPathSizeTimeAndInode) {
    // memo_identity joins the path and the three FileStat fields in decimal, separated by NUL
    // bytes; the negative time keeps its minus sign.
    FileStat st{12, -1500000000, 77};
    EXPECT_EQ(memo_identity("/x/a.imx", st), std::string("/x/a.imx") + '\0' + "12" + '\0' + "-1500000000" + '\0' + "77");
}

struct MemoCase {
    const char* name;
    const char* text;
    bool valid;
};

class Memo : public ::testing::TestWithParam<MemoCase> {};

// Surrounding tabs, spaces, CR and LF are accepted. Uppercase, wrong length, an inner space or
// empty text make read_memo return no value.
TEST_P(Memo, OnlyExactly32LowercaseHexDigits) {
    TempDir t;
    write_file(t / "memo", GetParam().text);
    EXPECT_EQ(read_memo(t / "memo").has_value(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memo,
                         ::testing::Values(MemoCase{"exact", "0123456789abcdef0123456789abcdef", true},
                                           MemoCase{"newline", "0123456789abcdef0123456789abcdef\n", true},
                                           MemoCase{"white_space_around", "\t 0123456789abcdef0123456789abcdef \r\n", true},
                                           MemoCase{"uppercase", "0123456789ABCDEF0123456789ABCDEF", false},
                                           MemoCase{"digit_short", "0123456789abcdef0123456789abcde", false},
                                           MemoCase{"digit_over", "0123456789abcdef0123456789abcdef0", false},
                                           MemoCase{"inner_space", "0123456789abcdef 123456789abcdef", false},
                                           MemoCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Memo, MissingOrUnwritableIsNoError) {
    TempDir t;
    EXPECT_FALSE(read_memo(t / "none"));
    write_file(t / "idx", "a file where the memo directory should be");
    // idx is a regular file, so the directory for idx/m cannot exist. write_memo must swallow that
    // failure, and the memo then reads as absent.
    write_memo(t / "idx", t / "idx/m", std::string(32, 'a'), 1);
    EXPECT_FALSE(read_memo(t / "idx/m"));
}
