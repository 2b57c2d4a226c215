#pragma once
// Removal of a directory tree that never follows a symbolic link, not even
// at the top: links are removed as names, and every directory is entered
// through a descriptor opened without following links, so a link planted
// inside the tree (or swapped in while we work) cannot send the removal
// outside it. Errors are ignored: whatever cannot be removed stays.
#include <string>

namespace orvane::local {

void remove_tree(const std::string& path);

}  // namespace orvane::local
