#pragma once
// Read-only access to zip bundles through libzip. Entries keep the archive's
// central-directory order; reading an entry decompresses it and checks its CRC.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct zip zip_t;

namespace orvane::model_host {

class ZipArchive {
public:
    // nullopt when the file is not recognised as a zip archive (no end of
    // central directory record). A recognised archive that cannot be read
    // throws ZipReadError; an operating-system failure throws OsError.
    static std::optional<ZipArchive> open(const std::filesystem::path& path);

    ZipArchive(ZipArchive&& o) noexcept;
    ZipArchive& operator=(ZipArchive&&) = delete;
    ZipArchive(const ZipArchive&) = delete;
    ~ZipArchive();

    // Full entry names (UTF-8), in central-directory order.
    std::vector<std::string> names() const;
    // The entry's decompressed bytes, or nullopt when it inflates past
    // `limit` bytes (inflating stops there). ZipReadError on a bad entry or
    // CRC, and on an entry that inflates past the size the archive declares.
    std::optional<std::string> read(std::uint64_t index, std::uint64_t limit) const;

private:
    ZipArchive(zip_t* za, std::filesystem::path path) : za_(za), path_(std::move(path)) {}
    zip_t* za_;
    std::filesystem::path path_;
};

}  // namespace orvane::model_host
