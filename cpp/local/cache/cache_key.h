#pragma once
// Content keys of avatar files and the key memos that spare re-hashing.
//
// A key is "sha256-" and the first 32 hex digits of the SHA-256 of the
// file's bytes. A memo under avatars/.idx, named after the file's absolute
// path, size, modification time and inode, remembers it, so a later call
// on the same unchanged file reads the memo instead of the file.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::local {

struct FileStat {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t ino = 0;
};

// Status of `path` with links followed; throws FsError.
FileStat stat_file(const std::string& path);

// Absolute path, NUL, size, NUL, mtime in ns, NUL, inode.
std::string memo_identity(const std::string& abs_path, const FileStat& st);
// First 32 lowercase hex digits of the SHA-256 of `text`.
std::string hex32_of(const std::string& text);
// The 32 hex digits held by the memo, or nothing when it is missing,
// unreadable or does not hold exactly 32 lowercase hex digits (white space
// around them is allowed).
std::optional<std::string> read_memo(const std::string& memo_path);
// Writes the memo through a temporary file of this process and a rename;
// every failure is ignored.
void write_memo(const std::string& memo_dir, const std::string& memo_path, const std::string& hex32,
                std::int64_t pid);
// First 32 hex digits of the SHA-256 of the file's bytes, read in blocks of
// 4 MiB; throws FsError when it cannot be opened or read. (Not common
// sha256_file: the caller needs the real errno and the path of a failed read.)
std::string hash_file_hex32(const std::string& path);

// The content key of `source` whose status `st` was just read; `avatars`
// is the cache's avatars directory. Throws FsError when the file must be
// hashed and cannot be read.
std::string content_key(const std::string& source, const FileStat& st, const std::string& avatars);

}  // namespace orvane::local
