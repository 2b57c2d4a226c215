#pragma once
// Path texts of the avatar cache: the cache root, normalisation as the
// interpreter's os.path does it (so that keys and memo names agree with paths
// that Python code forms), and the shapes of the names the cache itself
// creates under `avatars`. Joins and "~" expansion are common/paths.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/paths.h"

namespace orvane::local {

// Lexical normalisation: no "." parts, ".." folded, no doubled separators.
std::string normpath(std::string_view p);
// Absolute against the current working directory, normalised, links kept.
std::string abspath(std::string_view p);
// ORVANE_CACHE_DIR (empty is a value), else "~/.cache/orvane"; user-expanded
// and never made absolute. Read from the environment at every call.
std::string cache_root();

// Only the digits 0-9 and a-f: the spelling of digests in entry names and memos.
bool is_lower_hex(std::string_view s);
// "sha256-" and 32 lowercase hex digits: a cache entry.
bool is_entry_name(std::string_view name);

// Names of the cache's own work directories: an unpack in progress
// ("<entry>.tmp.<pid>") or an entry set aside for removal
// ("<entry>.evict.tmp.<pid>"). `pid` is empty when the digits do not fit.
struct WorkName {
    std::optional<std::int64_t> pid;
};
std::optional<WorkName> work_name(std::string_view name);

std::string unpack_dir_of(std::string_view dest, std::int64_t pid);   // dest + ".tmp." + pid
std::string evict_name_of(std::string_view entry_name, std::int64_t pid);

}  // namespace orvane::local
