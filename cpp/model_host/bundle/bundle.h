#pragma once
// Avatar bundle member access. A bundle is a directory (its top-level files
// are the members), an IMX container or a zip archive; members are found by
// base name. Nothing is kept between calls: each call opens what it reads and
// closes it before returning, also when it fails.
//
// No member is read past what its role can need: every read has a limit (a
// zip entry is inflated no further than that, whatever size the archive
// declares), so a small archive cannot make the host inflate gigabytes.
//
// Errors: OsError (a path that exists but cannot be opened, read or listed),
// ImxTruncated / Utf8Error (a malformed IMX table), BadValue (an IMX data
// offset of 2^63 or more), ZipReadError (a recognised zip that cannot be
// read, or an entry failing decompression or its CRC check), MemberTooLarge
// (a member past its limit, where the caller wants it whole). A missing path
// or a file of no known kind is an empty bundle, not an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

enum class BundleKind { kDirectory, kImx, kZip, kNone };

// Read limits by role. Model files are the largest members a bundle has
// (LiteRT model files stay below 2 GiB); JSON members hold a few kilobytes.
inline constexpr std::uint64_t MODEL_MEMBER_LIMIT = std::uint64_t{4} << 30;
inline constexpr std::uint64_t JSON_MEMBER_LIMIT = std::uint64_t{16} << 20;

// A found member: the wanted name exactly as the caller gave it (never the
// entry's full path) and the member's raw bytes.
struct Member {
    std::string name;
    std::string data;  // the whole member; empty when `cut`
    // The member holds more than the limit it was read with; its bytes were
    // not kept.
    bool cut = false;
    // The size of a cut member where the bundle itself tells it truly (a
    // directory's file, an IMX entry within its file); a zip entry's declared
    // size is only the archive's claim, so it stays unknown.
    std::optional<std::uint64_t> size;
};

// Classifies `bundle` by the tests the readers use, in order: a directory
// (symlinks followed), a regular file starting with the IMX magic (at least 8
// bytes), a regular file recognised as a zip archive, else kNone. Reading the
// IMX table is not part of the test.
BundleKind bundle_kind(const std::filesystem::path& bundle);

// The part of an entry name after its last "/" (empty when it ends with "/").
std::string_view base_name(std::string_view entry_name);

// The first of `names` (plain base names, in order of preference) that the
// bundle holds, with its bytes; nullopt when it holds none of them. In a
// directory only regular files at the top level count; in a container or
// archive the last entry with a matching base name wins. A member of more
// than `limit` bytes comes back `cut`, without its bytes.
std::optional<Member> member_head(const std::filesystem::path& bundle,
                                  const std::vector<std::string>& names, std::uint64_t limit);

// `m` for a caller that needs the member whole: a cut member (one read with
// `limit`, from `bundle`) throws MemberTooLarge.
std::optional<Member> whole(std::optional<Member> m, const std::string& bundle, std::uint64_t limit);

// member_head for callers that need the member whole: one past `limit`
// throws MemberTooLarge.
std::optional<Member> member_bytes(const std::filesystem::path& bundle,
                                   const std::vector<std::string>& names,
                                   std::uint64_t limit = MODEL_MEMBER_LIMIT);

// The base names the bundle holds: a directory's entries in the order the
// system lists them (files, subdirectories and hidden entries alike), a
// container's or archive's entries in table order with duplicates kept.
std::vector<std::string> listing(const std::filesystem::path& bundle);

}  // namespace orvane::model_host
