#pragma once
// Avatar bundle member access. A bundle is a directory (its top-level files
// are the members), an IMX container or a zip archive; members are found by
// base name. Nothing is kept between calls: each call opens what it reads and
// closes it before returning, also when it fails.
//
// Errors: OsError (a path that exists but cannot be opened, read or listed),
// ImxTruncated / Utf8Error (a malformed IMX table), BadValue (an IMX data
// offset of 2^63 or more), ZipReadError (a recognised zip that cannot be
// read, or an entry failing decompression or its CRC check). A missing path or
// a file of no known kind is an empty bundle, not an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

enum class BundleKind { kDirectory, kImx, kZip, kNone };

// A found member: the wanted name exactly as the caller gave it (never the
// entry's full path) and the member's raw bytes.
struct Member {
    std::string name;
    std::string data;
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
// archive the last entry with a matching base name wins.
std::optional<Member> member_bytes(const std::filesystem::path& bundle,
                                   const std::vector<std::string>& names);

// The base names the bundle holds: a directory's entries in the order the
// system lists them (files, subdirectories and hidden entries alike), a
// container's or archive's entries in table order with duplicates kept.
std::vector<std::string> listing(const std::filesystem::path& bundle);

}  // namespace orvane::model_host
