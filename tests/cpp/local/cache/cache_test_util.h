#pragma once
// A fresh temporary directory per test and small file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "local/cache/fs_remove.h"

namespace orvane::local::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvane-cache-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~TempDir() { remove_tree(path_); }
    const std::string& str() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets a path's mtime (and atime) to `ns` since the epoch, links not followed.
inline void set_mtime_ns(const std::string& path, std::int64_t ns) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ns / 1000000000LL;
    t[0].tv_nsec = t[1].tv_nsec = ns % 1000000000LL;
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// A finished entry named after `hex` (32 digits) holding `size` bytes.
inline std::string make_entry(const std::string& avatars, char digit, std::int64_t size, bool marker = true) {
    std::string path = avatars + "/sha256-" + std::string(32, digit);
    fs::create_directories(path);
    std::string head = marker ? "{}" : "";
    if (marker) write_file(path + "/manifest.json", head);
    write_file(path + "/data.bin", std::string(static_cast<size_t>(size) - head.size(), 'x'));
    return path;
}

}  // namespace orvane::local::testing
