#pragma once
// Path texts as both deliverables form them: joined without normalisation,
// tested with symbolic links followed, home directories expanded the way the
// interpreter's os.path does it. None of these throw.
#include <string>
#include <string_view>

namespace orvane {

// One separator between parts, none added after a part that already ends in
// one; an absolute second part replaces the first.
std::string path_join(std::string_view a, std::string_view b);

// Directory / regular-file tests that follow links; false on any error.
bool is_dir(const std::string& p);
bool is_file(const std::string& p);

// "~" and "~user" at the front become home directories ("~" from HOME, read
// at each call, else the password database); anything else, and an unknown
// user, stay as they are.
std::string expand_user(std::string_view p);

// expand_user for the caller's own home only: "~" and "~/..." are expanded,
// "~user" is left as it stands, since the host resolves only its own user's
// engine directories.
std::string expand_home(std::string_view p);

}  // namespace orvane
