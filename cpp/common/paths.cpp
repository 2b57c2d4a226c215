/*
 * Builds and tests path texts with POSIX calls. Parts are joined without normalising, file types
 * are checked with stat, and a leading tilde is expanded. The home for the expansion comes from
 * HOME or from the password database through home_of_user.
 */
#include "common/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/env.h"

namespace orvane {

// An absolute second part wins, so path_join("a", "/b") gives "/b". Otherwise path_join("a/", "b")
// gives "a/b", and path_join("a", "") gives "a/".
std::string path_join(std::string_view a, std::string_view b) {
    if (!b.empty() && b.front() == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    return out;
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::optional<std::string> home_of_user(const std::string& name) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    // An empty name looks up the calling user's own entry. The buffer holds the strings the entry
    // points into. A null result means there is no such user.
    int rc = name.empty() ? ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res)
                          : ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || res == nullptr || res->pw_dir == nullptr) return std::nullopt;
    return std::string(res->pw_dir);
}

}  // namespace

std::string expand_user(std::string_view p) {
    if (p.empty() || p.front() != '~') return std::string(p);
    size_t i = p.find('/', 1);
    if (i == std::string_view::npos) i = p.size();
    std::optional<std::string> home;
    if (i == 1) {
        home = env_get("HOME");
        if (!home) home = home_of_user("");
    } else {
        home = home_of_user(std::string(p.substr(1, i - 1)));
    }
    // An unknown user, or a lookup that yields no home, leaves the text exactly as given.
    if (!home) return std::string(p);
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    // Trailing separators are dropped from the home first, so HOME=/home/u/ with "~/x" gives
    // "/home/u/x". A home of "/" with a bare "~" leaves nothing, and "/" is returned instead.
    std::string out = h + std::string(p.substr(i));
    return out.empty() ? "/" : out;
}

std::string expand_home(std::string_view p) {
    // Only the "~user" forms are held back. "~", "~/x" and texts without a leading tilde go on to
    // expand_user.
    if (p.size() > 1 && p.front() == '~' && p[1] != '/') return std::string(p);
    return expand_user(p);
}

}  // namespace orvane
