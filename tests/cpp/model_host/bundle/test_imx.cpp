/*
 * Checks reading the table of contents of an IMX container and the bytes of one member. header()
 * writes 8 bytes with a little-endian entry count in the last two, and each entry() is a 2-byte
 * name length, the name, an 8-byte offset and an 8-byte size. imx_toc returns nothing for a file
 * that is not a container and the entries in file order otherwise, and it throws on truncation, a
 * bad name or a failed open. read_imx_member reads through an open descriptor.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"
#include "model_host/bundle/imx.h"
#include "temp_dir.h"

using namespace orvane::model_host;
using orvane::UniqueFd;
using orvane::model_host::testing::TempDir;

namespace {

// Writes the low n bytes of v, least significant first: le(0x0102, 2) is 0x02 then 0x01.
std::string le(std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string header(std::uint16_t count) { return std::string("IMX\0\0\0", 6) + le(count, 2); }

std::string entry(const std::string& name, std::uint64_t offset, std::uint64_t size) {
    return le(name.size(), 2) + name + le(offset, 8) + le(size, 8);
}

struct TruncatedCase {
    const char* label;
    std::string bytes;
    size_t wanted;  // the field that could not be read whole
};

class TruncatedTable : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedTable, ThrowsWithTheFieldSize) {
    TempDir dir;
    const auto path = dir.write("b.imx", GetParam().bytes);
    try {
        imx_toc(path);
        FAIL() << "no error";
    } catch (const ImxTruncated& e) {
        EXPECT_EQ(e.wanted(), GetParam().wanted);
        EXPECT_EQ(std::string(e.what()),
                  "unpack requires a buffer of " + std::to_string(GetParam().wanted) + " bytes");
    }
}

// The offset and size are read as one 16-byte field. A name longer than the file is read short
// without error, so the failure falls on the 16 bytes after it, and the same happens with an
// offset that has no size.
INSTANTIATE_TEST_SUITE_P(
    Lies, TruncatedTable,
    ::testing::Values(
        TruncatedCase{"count_above_entries", header(2) + entry("a", 0, 0), 2},
        TruncatedCase{"max_count_empty_table", header(65535), 2},
        TruncatedCase{"half_name_length", header(1) + "\x05", 2},
        TruncatedCase{"name_longer_than_file", header(1) + le(60000, 2) + "abc", 16},
        TruncatedCase{"offset_cut", header(1) + le(1, 2) + "a" + le(5, 8), 16}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ImxToc, NotAContainer) {
    TempDir dir;
    // Seven bytes are too short for the header, and wrong leading bytes or an empty file also mean
    // not a container. A zero count is an empty table, and the bytes after it are ignored.
    EXPECT_FALSE(imx_toc(dir.write("short", std::string("IMX\0\1\0\0", 7))));
    EXPECT_FALSE(imx_toc(dir.write("other", "PK\3\4....")));
    EXPECT_FALSE(imx_toc(dir.write("empty", "")));
    auto toc = imx_toc(dir.write("none", header(0) + "trailing bytes"));
    ASSERT_TRUE(toc);
    EXPECT_TRUE(toc->empty());
}

TEST(ImxToc, ReadsEntriesInOrderAndIgnoresReservedBytes) {
    TempDir dir;
    // Names may be empty, and offsets such as UINT64_MAX are kept as read; only reading the member
    // checks them.
    std::string raw = header(3) + entry("a/x.bin", 1, 2) + entry("x.bin", UINT64_MAX, 0) +
                      entry("", 7, 9);
    // Bytes 4 and 5 take no part in the result.
    raw[4] = '\xAB';
    raw[5] = '\xCD';
    auto toc = imx_toc(dir.write("b.imx", raw));
    ASSERT_TRUE(toc);
    EXPECT_EQ(*toc, (ImxToc{{"a/x.bin", 1, 2}, {"x.bin", UINT64_MAX, 0}, {"", 7, 9}}));
}

TEST(ImxToc, BadNameIsUtf8Error) {
    TempDir dir;
    const auto path = dir.write("b.imx", header(1) + entry("ab\xff", 0, 0));
    try {
        imx_toc(path);
        FAIL() << "no error";
    } catch (const Utf8Error& e) {
        EXPECT_EQ(e.bytes(), "ab\xff");
        EXPECT_EQ(e.start(), 2u);
        EXPECT_EQ(e.end(), 3u);
        EXPECT_EQ(e.reason(), "invalid start byte");
    }
}

TEST(ImxToc, MissingFileIsOsError) {
    TempDir dir;
    try {
        imx_toc(dir.path() / "missing");
        FAIL() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
        EXPECT_EQ(e.path(), (dir.path() / "missing").string());
    }
}

TEST(ImxMember, ReadsOnlyWhatTheFileHolds) {
    TempDir dir;
    const std::string data = "0123456789";
    // Member offsets are file offsets, so 12+3 reads bytes 12..14, "456". A read stops at the end
    // of the file, so a size of 2^62 returns only the six bytes left, and an offset at or past 18
    // returns nothing.
    const auto path = dir.write("b.imx", header(0) + data);  // data at 8..17
    UniqueFd fd = open_for_reading(path);
    struct Case {
        std::uint64_t offset, size;
        std::string want;
    } cases[] = {
        {8, 10, data},
        {8, 0, ""},
        {12, 3, "456"},
        {12, std::uint64_t{1} << 62, "456789"},  // a declared size no memory could hold
        {18, 5, ""},
        {1000000, UINT64_MAX, ""},
        {(std::uint64_t{1} << 63) - 1, UINT64_MAX, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_imx_member(fd.get(), {"m", c.offset, c.size}, path), c.want)
            << c.offset << "+" << c.size;
}

TEST(ImxMember, OffsetBeyondFilePositionsIsBadValue) {
    TempDir dir;
    const auto path = dir.write("b.imx", header(0));
    UniqueFd fd = open_for_reading(path);
    // Offsets of 2^63 and above are refused with BadValue, while 2^63 - 1 just reads nothing.
    EXPECT_THROW(read_imx_member(fd.get(), {"m", std::uint64_t{1} << 63, 1}, path), BadValue);
    EXPECT_THROW(read_imx_member(fd.get(), {"m", UINT64_MAX, 0}, path), BadValue);
}

}  // namespace
