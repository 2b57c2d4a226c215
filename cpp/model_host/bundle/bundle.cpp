/*
 * Reads members and listings from an avatar bundle, choosing the reader by probing the path: first
 * a directory, then an IMX container whose table is found, then a zip archive. member_head returns
 * the first wanted base name, reads it no further than a byte limit, and marks a larger member
 * cut. whole and member_bytes turn a cut member into MemberTooLarge. Descriptors and archives are
 * held only by locals of each call.
 */
#include "model_host/bundle/bundle.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <unordered_map>

#include "common/paths.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"
#include "model_host/bundle/imx.h"
#include "model_host/bundle/zip_archive.h"

namespace orvane::model_host {
namespace {

// Reading one byte past the limit is how a file that grew is detected; at UINT64_MAX, adding one
// would wrap to 0, so the limit itself is used.
std::uint64_t one_past(std::uint64_t limit) { return limit == UINT64_MAX ? limit : limit + 1; }

// A member of `size` bytes (as the file holds it) read by `read` unless it
// is past the limit.
template <class Read>
Member bounded(const std::string& nm, std::uint64_t size, std::uint64_t limit, Read read) {
    // When the member is over the limit, the read lambda never runs and the recorded size is
    // reported.
    if (size > limit) return Member{nm, {}, true, size};
    return Member{nm, read(), false, std::nullopt};
}

std::optional<Member> directory_member(const std::filesystem::path& dir,
                                       const std::vector<std::string>& names, std::uint64_t limit) {
    for (const auto& nm : names) {
        const std::string path = path_join(dir.native(), nm);
        // Missing names and entries that are not regular files are skipped, so the next preferred
        // name is tried.
        if (!is_file(path)) continue;
        UniqueFd fd = open_for_reading(path);
        Member m = bounded(nm, file_size(fd.get(), path), limit,
                           [&] { return read_up_to(fd.get(), 0, one_past(limit), path); });
        // A file that grew past the limit while it was read: its size is
        // no longer known.
        if (m.data.size() > limit) return Member{nm, {}, true, std::nullopt};
        return m;
    }
    return std::nullopt;
}

std::vector<std::string> directory_listing(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw OsError(errno, dir.string());
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end of the listing and on error; clearing errno first
        // is what tells the two apart.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            // errno is saved before closedir can overwrite it.
            const int err = errno;
            ::closedir(d);
            if (err != 0) throw OsError(err, dir.string());
            return out;
        }
        // Only the dot entries are skipped; hidden names are kept.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.emplace_back(e->d_name);
    }
}

// Base name -> index of the last entry carrying it.
template <class NameOf>
std::unordered_map<std::string_view, size_t> last_by_base(size_t n, NameOf name_of) {
    std::unordered_map<std::string_view, size_t> map;
    // Later indices overwrite earlier ones, so the last entry with a given base name wins; the
    // keys view names owned by the caller's table, which must outlive the map.
    for (size_t i = 0; i < n; ++i) map[base_name(name_of(i))] = i;
    return map;
}

}  // namespace

std::string_view base_name(std::string_view entry_name) {
    const auto slash = entry_name.rfind('/');
    // "a/b/model.tflite" gives "model.tflite", and "dir/" gives an empty name.
    return slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1);
}

BundleKind bundle_kind(const std::filesystem::path& bundle) {
    if (is_dir(bundle)) return BundleKind::kDirectory;
    if (!is_file(bundle)) return BundleKind::kNone;
    {
        UniqueFd fd = open_for_reading(bundle);
        // A file shorter than 8 bytes is never IMX, even when its first 4 bytes match the magic.
        const std::string head = read_up_to(fd.get(), 0, 8, bundle);
        if (head.size() == 8 && std::memcmp(head.data(), kImxMagic, 4) == 0)
            return BundleKind::kImx;
    }
    return ZipArchive::open(bundle) ? BundleKind::kZip : BundleKind::kNone;
}

std::optional<Member> member_head(const std::filesystem::path& bundle,
                                  const std::vector<std::string>& names, std::uint64_t limit) {
    if (is_dir(bundle)) return directory_member(bundle, names, limit);
    // Only regular files are opened: a FIFO or device named as a bundle would
    // block or stream forever.
    if (!is_file(bundle)) return std::nullopt;
    {
        UniqueFd fd = open_for_reading(bundle);
        // When no IMX table is found, the descriptor closes and the zip reader is tried.
        if (auto toc = read_imx_toc(fd.get(), bundle)) {
            const auto map = last_by_base(toc->size(), [&](size_t i) -> std::string_view {
                return (*toc)[i].name;
            });
            // Names are tried in order of preference, so the first wanted name that is present
            // wins even when a later one also exists.
            for (const auto& nm : names) {
                auto it = map.find(nm);
                if (it == map.end()) continue;
                const ImxEntry& e = (*toc)[it->second];
                return bounded(nm, imx_member_size(fd.get(), e, bundle), limit,
                               [&] { return read_imx_member(fd.get(), e, bundle); });
            }
            return std::nullopt;
        }
    }
    auto zip = ZipArchive::open(bundle);
    if (!zip) return std::nullopt;
    const auto entries = zip->names();
    const auto map = last_by_base(entries.size(), [&](size_t i) -> std::string_view {
        return entries[i];
    });
    for (const auto& nm : names) {
        auto it = map.find(nm);
        if (it == map.end()) continue;
        std::optional<std::string> data = zip->read(it->second, limit);
        // A missing result from the zip read is treated as cut, and its size stays unknown because
        // the archive's declared size is not trusted.
        if (!data) return Member{nm, {}, true, std::nullopt};
        return Member{nm, std::move(*data), false, std::nullopt};
    }
    return std::nullopt;
}

std::optional<Member> whole(std::optional<Member> m, const std::string& bundle, std::uint64_t limit) {
    // A missing member passes through as nullopt; only a cut member throws.
    if (m && m->cut) throw MemberTooLarge(m->name, bundle, limit);
    return m;
}

std::optional<Member> member_bytes(const std::filesystem::path& bundle,
                                   const std::vector<std::string>& names, std::uint64_t limit) {
    return whole(member_head(bundle, names, limit), bundle.string(), limit);
}

std::vector<std::string> listing(const std::filesystem::path& bundle) {
    if (is_dir(bundle)) return directory_listing(bundle);
    // Missing paths and files that are not regular list as empty.
    if (!is_file(bundle)) return {};
    std::vector<std::string> out;
    {
        UniqueFd fd = open_for_reading(bundle);
        if (auto toc = read_imx_toc(fd.get(), bundle)) {
            // Only base names are kept, in table order and with duplicates.
            for (const auto& e : *toc) out.emplace_back(base_name(e.name));
            return out;
        }
    }
    auto zip = ZipArchive::open(bundle);
    // A regular file of no known kind lists as empty.
    if (!zip) return out;
    for (const auto& name : zip->names()) out.emplace_back(base_name(name));
    return out;
}

}  // namespace orvane::model_host
