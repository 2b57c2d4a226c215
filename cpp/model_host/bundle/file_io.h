#pragma once
// Small POSIX file helpers for the bundle readers. Every read is bounded by
// what the file really holds, so a size declared inside a file can never make
// the host reserve memory the file does not back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace orvane::model_host {

// Opens for reading (close-on-exec); throws OsError naming the path.
UniqueFd open_for_reading(const std::filesystem::path& path);

// The file's current size; throws OsError.
std::uint64_t file_size(int fd, const std::filesystem::path& path);

// Up to `max` bytes from `offset` on, fewer when the file ends first. Memory
// grows with the bytes actually read. Throws OsError on a failed read.
std::string read_up_to(int fd, std::uint64_t offset, std::uint64_t max,
                       const std::filesystem::path& path);

// The whole file, read until its end; throws OsError.
std::string read_whole_file(const std::filesystem::path& path);

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace orvane::model_host
