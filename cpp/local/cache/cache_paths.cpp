/*
 * Builds and recognises the path texts of the cache: lexical normalisation and absolutising of
 * paths, the cache root from the environment, and the name shapes of entries and of the work
 * directories made from them. normpath does all the folding, and abspath only puts the working
 * directory in front before handing over to it. work_name accepts the names that unpack_dir_of and
 * evict_name_of produce for an entry name, so a sweep can recognise leftovers of either kind.
 */
#include "local/cache/cache_paths.h"

#include <unistd.h>

#include <vector>

#include "common/env.h"
#include "local/cache/fs_error.h"

namespace orvane::local {

std::string normpath(std::string_view p) {
    if (p.empty()) return ".";
    size_t slashes = 0;
    // Exactly two leading slashes stay two, while one or three and more become one: "//a" stays
    // "//a" and "///a" becomes "/a".
    if (p.front() == '/') slashes = (p.size() >= 2 && p[1] == '/' && (p.size() < 3 || p[2] != '/')) ? 2 : 1;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        // ".." is kept when nothing can be folded, at the start of a relative path or after
        // another kept "..", so "a/../../b" gives "../b"; at the root of an absolute path it is
        // dropped, so "/../x" gives "/x".
        if (c != ".." || (slashes == 0 && parts.empty()) || (!parts.empty() && parts.back() == ".."))
            parts.push_back(c);
        else if (!parts.empty())
            parts.pop_back();
    }
    std::string out(slashes, '/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return normpath(p);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // A buffer that is too small doubles and retries; any other failure of getcwd throws
        // FsError for ".".
        if (errno != ERANGE) throw_errno(".");
        buf.resize(buf.size() * 2);
    }
    return normpath(path_join(buf.data(), p));
}

std::string cache_root() {
    auto v = env_get("ORVANE_CACHE_DIR");
    return expand_user(v ? *v : std::string("~/.cache/orvane"));
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // An empty text passes here; is_entry_name excludes it by its length test.
    return true;
}

namespace {

constexpr std::string_view kEntryPrefix = "sha256-";
constexpr size_t kEntryLen = 7 + 32;

}  // namespace

bool is_entry_name(std::string_view name) {
    return name.size() == kEntryLen && name.substr(0, 7) == kEntryPrefix && is_lower_hex(name.substr(7));
}

std::optional<WorkName> work_name(std::string_view name) {
    if (name.size() <= kEntryLen || !is_entry_name(name.substr(0, kEntryLen))) return std::nullopt;
    std::string_view rest = name.substr(kEntryLen);
    // ".evict.tmp.<pid>" is cut back to ".tmp.<pid>" by dropping six characters, so both shapes
    // share the parse below; ".evict." followed by anything else fails it.
    if (rest.substr(0, 7) == ".evict.") rest.remove_prefix(6);
    if (rest.substr(0, 5) != ".tmp.") return std::nullopt;
    std::string_view digits = rest.substr(5);
    if (digits.empty()) return std::nullopt;
    std::int64_t pid = 0;
    bool fits = true;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow is tested before multiplying; once the number no longer fits, the remaining
        // characters are still checked to be digits, and the name is accepted with no pid.
        if (fits && pid > (INT64_MAX - (c - '0')) / 10) fits = false;
        if (fits) pid = pid * 10 + (c - '0');
    }
    WorkName w;
    if (fits) w.pid = pid;
    return w;
}

std::string unpack_dir_of(std::string_view dest, std::int64_t pid) {
    return std::string(dest) + ".tmp." + std::to_string(pid);
}

std::string evict_name_of(std::string_view entry_name, std::int64_t pid) {
    return std::string(entry_name) + ".evict.tmp." + std::to_string(pid);
}

}  // namespace orvane::local
