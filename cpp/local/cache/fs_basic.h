#pragma once
// Small status and creation helpers over POSIX calls; the link-following
// is_dir / is_file tests are common/paths.h.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/paths.h"

namespace orvane::local {

std::optional<struct stat> stat_nofollow(const std::string& path);
bool exists_nofollow(const std::string& path);

// Creates `path` and its missing parents; an existing directory is fine.
// Throws FsError. (The host's staging keeps its own, shaped like
// os.makedirs(exist_ok=True) and throwing the host's OsError.)
void make_dirs(const std::string& path);

// Sets access and modification times to now; returns false on failure.
bool touch_now(const std::string& path);

}  // namespace orvane::local
