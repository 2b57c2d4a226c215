/*
 * Implements the path helpers with plain string joining, stat-based type tests and tilde
 * expansion.
 */
#include "model_host/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"

namespace orvane::model_host {

std::string path_join(const std::string& a, const std::string& b) {
    // An absolute b replaces a entirely, so joining "x" and "/y" gives "/y".
    if (!b.empty() && b.front() == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string expand_home(const std::string& p) {
    // Forms like "~name" are returned unchanged; only "~" and "~/..." are expanded.
    if (p.empty() || p[0] != '~' || (p.size() > 1 && p[1] != '/')) return p;
    std::string home;
    if (auto h = env_get("HOME")) {
        home = *h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        return p;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string out = home + p.substr(1);
    return out.empty() ? "/" : out;
}

}  // namespace orvane::model_host
