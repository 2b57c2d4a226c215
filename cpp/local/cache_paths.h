#pragma once
// Path texts of the avatar cache: the cache root, joins and normalisation as
// the interpreter's os.path does them (so that keys and memo names agree
// with paths that Python code forms), and the shapes of the names the cache
// itself creates under `avatars`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::local {

// One separator between parts, none after a part that already ends in one;
// an absolute second part replaces the first.
std::string path_join(std::string_view a, std::string_view b);
// Lexical normalisation: no "." parts, ".." folded, no doubled separators.
std::string normpath(std::string_view p);
// Absolute against the current working directory, normalised, links kept.
std::string abspath(std::string_view p);
// "~" and "~user" at the front become home directories; anything else,
// and an unknown user, stay as they are.
std::string expand_user(std::string_view p);
// ORVANE_CACHE_DIR (empty is a value), else "~/.cache/orvane"; user-expanded
// and never made absolute. Read from the environment at every call.
std::string cache_root();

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
