/*
 * Puts bundle members on disk so they can be opened as files, and removes them again. stage_member
 * uses the member in place when a directory bundle holds it; otherwise it writes it to a new
 * temporary file in ONDREL2_STAGE_DIR or the default temp directory. Each new file is recorded
 * twice: in the signal handler's list (remember_staged) while signals are held, and in the
 * caller's StagedList once fully written. release_staged and drop_staged remove files and take
 * them out of both lists; the list keeps staging order, so drop_staged removes newest first.
 */
#include "model_host/bundle/staging.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/env.h"
#include "common/paths.h"
#include "common/pyrules/repr.h"
#include "common/pyrules/space.h"
#include "model_host/bundle/bundle.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"
#include "model_host/bundle/log.h"
#include "model_host/bundle/staged_signals.h"

namespace orvane::model_host {
namespace {

// "/a/b" gives "/a", "/a" gives "/", "a//b" gives "a", "//x" keeps "//" and "a" gives "".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    std::string head = path.substr(0, slash + 1);
    // Keep a leading run of slashes (the root) whole.
    while (head.size() > 1 && head.back() == '/' &&
           head.find_first_not_of('/') != std::string::npos)
        head.pop_back();
    return head;
}

std::string last_part(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `path` and its missing parents. An existing directory is fine;
// anything else in the way fails, naming the path that could not be made.
void make_dirs(const std::string& path) {
    std::string head = parent_of(path);
    std::string tail = last_part(path);
    // "a/b/" has an empty last part, so head becomes "a" and tail "b", and the parents are made
    // for "a/b".
    if (tail.empty()) {  // "a/b/" -> work on "a/b"
        tail = last_part(head);
        head = parent_of(head);
    }
    struct stat st {};
    if (!head.empty() && !tail.empty() && ::stat(head.c_str(), &st) != 0) {
        try {
            make_dirs(head);
        } catch (const OsError& e) {
            if (e.err() != EEXIST) throw;  // raced with another creator
        }
        // For "x/." the directory is x itself, already made by the recursion, and mkdir on it
        // would fail.
        if (tail == ".") return;
    }
    // A failing mkdir is accepted when the path is a directory by now (it existed or another
    // process made it); errno is saved first because is_dir may change it.
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        if (!is_dir(path)) throw OsError(err, path);
    }
}

// Creating a file in the directory needs both write and search permission.
bool writable_dir(const std::string& dir) {
    return !dir.empty() && is_dir(dir) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// A relative path is made absolute and normalised, so "tmp/../x" under /home gives "/home/x"; on
// error the text is returned unchanged.
std::string absolute(const std::string& dir) {
    if (!dir.empty() && dir.front() == '/') return dir;
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    return ec ? dir : abs.lexically_normal().string();
}

void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        // Each write is capped at 1 GiB; a partial write advances the view and the loop continues.
        ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void VectorStagedList::append(const std::string& path) { paths_.push_back(path); }

bool VectorStagedList::contains(const std::string& path) {
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

void VectorStagedList::remove(const std::string& path) {
    auto it = std::find(paths_.begin(), paths_.end(), path);
    if (it != paths_.end()) paths_.erase(it);
}

// Removes from the end, the newest staged path, which gives drop_staged its newest-first order.
std::optional<std::string> VectorStagedList::pop_last() {
    if (paths_.empty()) return std::nullopt;
    std::string last = std::move(paths_.back());
    paths_.pop_back();
    return last;
}

// Read at each call, so every staging sees the current value; an embedded null byte is reported
// like any other unusable directory, and the fallback is logged once per call.
std::optional<std::string> stage_dir() {
    const std::string dir(pyrules::strip(orvane::env_get("ONDREL2_STAGE_DIR").value_or("")));
    if (dir.empty()) return std::nullopt;
    try {
        if (dir.find('\0') != std::string::npos) throw OsError(EINVAL, dir);
        make_dirs(dir);
        return dir;
    } catch (const OsError& e) {
        elog("ONDREL2_STAGE_DIR=" + pyrules::quote_literal(dir) + " unusable ([Errno " +
             std::to_string(e.err()) + "] " + std::strerror(e.err()) + ": " +
             pyrules::quote_literal(e.path()) + ") — staging in the default temp dir instead");
        return std::nullopt;
    }
}

// Environment values are made absolute; the fixed directories already are, and the current
// directory is the last resort.
std::string default_temp_dir() {
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const std::string v = orvane::env_get(var).value_or("");
        if (writable_dir(v)) return absolute(v);
    }
    for (const char* d : {"/tmp", "/var/tmp", "/usr/tmp"})
        if (writable_dir(d)) return d;
    return absolute(".");
}

std::string stage_member(const std::string& bundle, const std::string& nm, std::string_view data,
                         StagedList& staged) {
    // A member found in place is not staged or listed, so the release and drop calls never delete
    // it.
    if (is_dir(bundle)) {
        std::string in_place = path_join(bundle, nm);
        if (is_file(in_place)) return in_place;
    }
    std::string suffix = "_";
    suffix += base_name(nm);
    auto chosen = stage_dir();
    const std::string dir = chosen ? *chosen : default_temp_dir();
    if (suffix.find('\0') != std::string::npos || dir.find('\0') != std::string::npos)
        throw BadValue("embedded null byte");

    std::string path = path_join(dir, "tmpXXXXXX" + suffix);
    int fd;
    {
        // No signal may end the host between the file's creation and its
        // being known to the signal handler.
        StagingSignalsHeld held;
        // mkostemps replaces XXXXXX and keeps the suffix, so a base name x.tflite gives a name
        // like tmpAb12Cd_x.tflite; O_CLOEXEC keeps the descriptor out of child processes.
        fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (fd < 0) throw OsError(errno, path);
        remember_staged(path);
    }
    UniqueFd owned(fd);
    try {
        write_all(fd, data, path);
        // Releasing before close leaves UniqueFd with nothing to close, so a failed close is
        // reported rather than hidden, and there is no double close.
        if (::close(owned.release()) != 0) throw OsError(errno, path);
    } catch (...) {
        // Not listed, so nothing else would ever remove it.
        ::unlink(path.c_str());
        forget_staged(path);
        throw;
    }
    // Listed only once fully written; from here the caller's list is responsible for removing it.
    staged.append(path);
    return path;
}

// Paths not in the list (members used in place) are skipped; a failed unlink keeps the path listed
// and remembered so drop_staged can try again.
void release_staged(const std::vector<std::string>& paths, StagedList& staged) {
    for (const auto& p : paths) {
        if (!staged.contains(p)) continue;
        if (::unlink(p.c_str()) == 0) {
            staged.remove(p);
            forget_staged(p);
        }
    }
}

// Unlink errors are ignored; every path is popped and forgotten either way.
void drop_staged(StagedList& staged) {
    while (auto p = staged.pop_last()) {
        ::unlink(p->c_str());
        forget_staged(*p);
    }
}

}  // namespace orvane::model_host
