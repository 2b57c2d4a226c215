#pragma once
// SHA-256 through OpenSSL, as raw digests or lowercase hex.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

using Digest256 = std::array<std::uint8_t, 32>;

// Incremental hasher for data that arrives in pieces (files, joined fields).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    Digest256 digest();  // finishes the hash; the object is spent afterwards
private:
    void* ctx_;
};

Digest256 sha256(const void* data, size_t n);
inline Digest256 sha256(std::string_view s) { return sha256(s.data(), s.size()); }
// Streams the file in blocks; throws std::system_error when it cannot be read.
Digest256 sha256_file(const std::filesystem::path& path);
std::string to_hex(const Digest256& d);

}  // namespace orvane
