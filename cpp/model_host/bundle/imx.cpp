/*
 * Reads an IMX container's table of contents and its members' bytes. TableReader walks the table
 * sequentially through a 64 KiB buffer from offset 0, and read_imx_toc decodes the header and each
 * entry with the little-endian helper le. Member bytes are read separately by offset through
 * read_up_to, so a size recorded in the table never grows a buffer past what the file holds.
 */
#include "model_host/bundle/imx.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"

namespace orvane::model_host {
namespace {

// Sequential buffered reads from the start of the file; a short result means
// the file ended.
class TableReader {
public:
    // Keeps a reference to path, which must outlive the reader; read_imx_toc's own argument does.
    TableReader(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}

    // Returns fewer than n bytes only when the file has ended.
    size_t read(char* dst, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (bpos_ == buf_.size()) {
                if (!refill()) break;
            }
            const size_t k = std::min(n - done, buf_.size() - bpos_);
            std::memcpy(dst + done, buf_.data() + bpos_, k);
            bpos_ += k;
            done += k;
        }
        return done;
    }

    // Reads a fixed-size field whole or throws ImxTruncated.
    void field(unsigned char* dst, size_t n) {
        if (read(reinterpret_cast<char*>(dst), n) != n) throw ImxTruncated(n);
    }

private:
    bool refill() {
        buf_.resize(kBuf);
        for (;;) {
            // pread at pos_ keeps the reader independent of the descriptor's own file position.
            ssize_t n = ::pread(fd_, buf_.data(), kBuf, static_cast<off_t>(pos_));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno, path_.string());
            }
            buf_.resize(static_cast<size_t>(n));
            bpos_ = 0;
            pos_ += static_cast<std::uint64_t>(n);
            // A zero-byte read marks end of file and leaves the buffer empty.
            return n > 0;
        }
    }

    static constexpr size_t kBuf = 64 * 1024;
    int fd_;
    const std::filesystem::path& path_;
    std::string buf_;
    size_t bpos_ = 0;
    std::uint64_t pos_ = 0;
};

// Builds the value from the last byte down, so bytes 03 01 give 0x0103 = 259.
std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::optional<ImxToc> read_imx_toc(int fd, const std::filesystem::path& path) {
    TableReader in(fd, path);
    unsigned char header[8];
    if (in.read(reinterpret_cast<char*>(header), 8) != 8) return std::nullopt;
    if (std::memcmp(header, kImxMagic, 4) != 0) return std::nullopt;
    // The entry count is the two bytes at offsets 6 and 7; bytes 4 and 5 are not read.
    const size_t count = static_cast<size_t>(le(header + 6, 2));

    ImxToc toc;
    // The count is only a claim; every entry takes at least 18 bytes of file.
    const std::uint64_t size = file_size(fd, path);
    // Each entry needs at least 2 + 16 = 18 bytes, so a count of 65535 in a 1000-byte file
    // reserves only 55 entries.
    toc.reserve(std::min<std::uint64_t>(count, size / 18));
    for (size_t i = 0; i < count; ++i) {
        unsigned char len_field[2];
        in.field(len_field, 2);
        std::string name(static_cast<size_t>(le(len_field, 2)), '\0');
        // A name cut off by the end of the file keeps only the bytes that were read.
        name.resize(in.read(name.data(), name.size()));
        // A name cut short is still decoded first; the offset read then fails.
        check_utf8(name);
        unsigned char where[16];
        in.field(where, 16);
        // The first eight bytes are the data offset and the next eight its size.
        toc.push_back(ImxEntry{std::move(name), le(where, 8), le(where + 8, 8)});
    }
    return toc;
}

std::optional<ImxToc> imx_toc(const std::filesystem::path& path) {
    UniqueFd fd = open_for_reading(path);
    return read_imx_toc(fd.get(), path);
}

std::string read_imx_member(int fd, const ImxEntry& entry, const std::filesystem::path& path) {
    return read_up_to(fd, entry.offset, entry.size, path);
}

std::uint64_t imx_member_size(int fd, const ImxEntry& entry, const std::filesystem::path& path) {
    const std::uint64_t file = file_size(fd, path);
    // For example, a 100-byte file with an entry at offset 90 of size 50 gives 10; an offset at or
    // past the end gives 0.
    return entry.offset >= file ? 0 : std::min(entry.size, file - entry.offset);
}

}  // namespace orvane::model_host
