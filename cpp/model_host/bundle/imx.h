#pragma once
// The IMX container: one file holding a table of contents and the members'
// bytes. Layout (integers unsigned, little-endian):
//   0  4  magic "IMX\0"
//   4  2  not read
//   6  2  entry count N
//   8  .. N entries: name length (2), UTF-8 name, data offset (8), data size (8)
// Data ranges may lie anywhere; nothing in the table is trusted beyond what
// the file really holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::model_host {

inline constexpr char kImxMagic[4] = {'I', 'M', 'X', '\0'};

struct ImxEntry {
    std::string name;  // full entry name, valid UTF-8, may hold "/" parts
    std::uint64_t offset;
    std::uint64_t size;
    bool operator==(const ImxEntry&) const = default;
};

using ImxToc = std::vector<ImxEntry>;

// Table of contents of the open file `fd` (`path` only names it in errors):
// nullopt when the file has fewer than 8 bytes or lacks the magic. A table cut
// short throws ImxTruncated, a name that is not UTF-8 throws Utf8Error, a
// failed read throws OsError.
std::optional<ImxToc> read_imx_toc(int fd, const std::filesystem::path& path);

// Opens `path` and reads its table of contents as above; OsError when the
// file cannot be opened.
std::optional<ImxToc> imx_toc(const std::filesystem::path& path);

// The entry's bytes: at most `size` bytes from `offset`, only those that the
// file holds (empty when the offset is at or past its end). An offset of 2^63
// or more throws BadValue.
std::string read_imx_member(int fd, const ImxEntry& entry, const std::filesystem::path& path);

// How many bytes read_imx_member would give for the entry, as the file is now.
std::uint64_t imx_member_size(int fd, const ImxEntry& entry, const std::filesystem::path& path);

}  // namespace orvane::model_host
