#pragma once
// What the fuzz targets share: the input as a file that path-based readers
// can open, a private scratch directory, and a reader that takes structured
// values off the front of the input.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvane::fuzz {

// The bytes as an anonymous in-memory file, positioned at its start.
class MemFile {
public:
    MemFile(const std::uint8_t* data, std::size_t size) {
        fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int fd() const { return fd_; }
    // A path that opens the same file, for readers that take a path.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// One scratch directory per process under TMPDIR (the fuzz script points
// that into the build tree).
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// Fills bytes [seed, n) of dst with repeats of its first `seed` bytes. Done
// with memcpy doubling: element loops in harness code run under coverage
// instrumentation, which makes large buffers slow to fill.
inline void replicate(void* dst, std::size_t seed, std::size_t n) {
    auto* p = static_cast<unsigned char*>(dst);
    if (seed == 0) {
        std::memset(p, 0, n);
        return;
    }
    for (std::size_t done = std::min(seed, n); done < n;) {
        const std::size_t k = std::min(done, n - done);
        std::memcpy(p + done, p, k);
        done += k;
    }
}

// Values taken off the front of the input; past its end every value is 0,
// so that any input decodes to something.
class Taker {
public:
    Taker(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    std::uint8_t u8() { return n_ ? (--n_, *p_++) : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (std::uint32_t{u16()} << 16)); }
    bool empty() const { return n_ == 0; }
    // Everything not taken yet.
    std::string_view rest() const { return {reinterpret_cast<const char*>(p_), n_}; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

}  // namespace orvane::fuzz
