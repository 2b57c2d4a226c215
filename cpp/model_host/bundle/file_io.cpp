/*
 * POSIX reading helpers that open with close-on-exec, retry calls interrupted by signals, and size
 * buffers from the file's real size, not from a size the caller gives.
 */
#include "model_host/bundle/file_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "model_host/bundle/errors.h"

namespace orvane::model_host {
namespace {

constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;

}  // namespace

UniqueFd open_for_reading(const std::filesystem::path& path) {
    int fd;
    do {
        // Retried on EINTR so that a signal arriving during open is not reported as a failure.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw OsError(errno, path.string());
    return UniqueFd(fd);
}

std::uint64_t file_size(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno, path.string());
    // A negative st_size is reported as 0.
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string read_up_to(int fd, std::uint64_t offset, std::uint64_t max,
                       const std::filesystem::path& path) {
    constexpr std::uint64_t kMaxPos = std::numeric_limits<off_t>::max();
    // Offsets above the largest off_t cannot be passed to pread, and max is clamped so that offset
    // + max stays within off_t.
    if (offset > kMaxPos) throw BadValue("cannot seek to offset " + std::to_string(offset));
    max = std::min(max, kMaxPos - offset);

    auto pread_some = [&](char* dst, std::uint64_t want, std::uint64_t at) -> size_t {
        for (;;) {
            ssize_t n = ::pread(fd, dst, static_cast<size_t>(want), static_cast<off_t>(at));
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) throw OsError(errno, path.string());
        }
    };

    // The buffer is sized by what the file holds, never by the caller's `max`.
    std::uint64_t expected = 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > offset)
        expected = std::min<std::uint64_t>(max, static_cast<std::uint64_t>(st.st_size) - offset);
    std::string out(static_cast<size_t>(expected), '\0');
    size_t got = 0;
    while (got < expected) {
        // Reads in slices of at most 1 MiB, each at its own absolute offset, so no shared file
        // position is used.
        const size_t n = pread_some(out.data() + got, std::min(kChunk, expected - got), offset + got);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    if (got < expected) return out;  // the file shrank under us

    // Files that report no size (procfs) or grew meanwhile: read on in blocks.
    std::string block(64 * 1024, '\0');
    while (out.size() < max) {
        const std::uint64_t want = std::min<std::uint64_t>(block.size(), max - out.size());
        const size_t n = pread_some(block.data(), want, offset + out.size());
        if (n == 0) break;
        out.append(block.data(), n);
    }
    return out;
}

std::string read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd = open_for_reading(path);
    // The unbounded maximum is clamped to the largest off_t in read_up_to, so the read goes on
    // until end of file.
    return read_up_to(fd.get(), 0, std::numeric_limits<std::uint64_t>::max(), path);
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
    try {
        return read_whole_file(path);
    } catch (const OsError&) {
        return std::nullopt;
    }
}

}  // namespace orvane::model_host
