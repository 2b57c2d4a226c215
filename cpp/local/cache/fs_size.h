#pragma once
// Size of a directory tree in bytes: every non-directory name counts with
// its own size (a link by the link itself, never by its target); links to
// directories are not entered and count nothing; what cannot be read or
// listed is skipped.
#include <cstdint>
#include <string>

namespace orvane::local {

std::int64_t tree_size(const std::string& path);

}  // namespace orvane::local
