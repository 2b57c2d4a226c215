#include "local/cache/cache_materialise.h"

#include <sys/stat.h>

#include <cerrno>

#include "local/cache/cache_paths.h"
#include "local/cache/fs_basic.h"
#include "local/cache/fs_error.h"
#include "local/cache/fs_remove.h"

namespace orvane::local {

namespace {

// A hit can lose its entry to an eviction between the marker test and the
// hold, and an unpack can lose its publication to another process's; each
// loss is a real change of the entry and sends us round again. A hold that
// is only refused never does (the entry is then used without one), so a few
// rounds always settle.
constexpr int kAttempts = 16;

bool is_os_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const HookError& h) {
        return h.os;
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

void make_unpack_dir(const std::string& dir) {
    std::string trimmed = dir;
    size_t cut = trimmed.find_last_of('/');
    if (cut != std::string::npos && cut > 0) make_dirs(trimmed.substr(0, cut));
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    int err = errno;
    // Only a real directory is accepted: a link here must not redirect the unpack.
    auto st = stat_nofollow(dir);
    if (err == EEXIST && st && S_ISDIR(st->st_mode)) return;
    throw FsError(err, dir);
}

void rename_dir(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(to);
}

}  // namespace

std::optional<std::string> materialise(const std::string& source, const MaterialiseHooks& hooks) {
    if (is_dir(source)) return std::nullopt;
    FileStat st = stat_file(source);
    std::string avatars = path_join(hooks.cache_root(), "avatars");
    std::string key;
    try {
        key = hooks.content_key(source, st, avatars);
    } catch (...) {
        auto e = std::current_exception();
        if (is_os_error(e)) throw Refusal(Refusal::kFailed, e);
        throw;
    }
    std::string dest = path_join(avatars, key);
    std::string marker = path_join(dest, "manifest.json");

    std::exception_ptr last;
    std::optional<ino_t> blocker;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (is_file(marker)) {
            if (hooks.hold(dest)) {
                if (!hooks.swept()) {
                    hooks.set_swept();
                    hooks.sweep(avatars, dest);
                }
                return dest;
            }
            // Evicted under us. An entry already published in its place is
            // held on the next round; only a missing one is unpacked.
            if (is_file(marker)) continue;
        }
        auto unfold = hooks.load_unfold();
        std::string tmp = unpack_dir_of(dest, hooks.pid);
        bool publishing = false;
        try {
            remove_tree(tmp);
            make_unpack_dir(tmp);
            unfold(source, tmp);
            publishing = true;
            rename_dir(tmp, dest);
        } catch (...) {
            auto e = std::current_exception();
            remove_tree(tmp);
            if (!is_os_error(e)) throw Refusal(Refusal::kInvalid, e);
            last = e;
            if (is_file(marker)) {
                // Another process published the entry first: use theirs.
                if (hooks.hold(dest)) return dest;
                continue;
            }
            if (publishing) {
                // What blocked the rename was evicted, or replaced by a newer
                // entry, since: the name changed hands, so try again. The same
                // directory blocking twice is there to stay.
                auto there = stat_nofollow(dest);
                if (!there) continue;
                if (!blocker || *blocker != there->st_ino) {
                    blocker = there->st_ino;
                    continue;
                }
            }
            throw Refusal(Refusal::kFailed, e);
        }
        if (hooks.hold(dest)) {
            hooks.set_swept();
            hooks.sweep(avatars, dest);
            return dest;
        }
    }
    throw Refusal(Refusal::kFailed, last ? last : std::make_exception_ptr(FsError(EBUSY, dest)));
}

}  // namespace orvane::local
