/*
 * Turns text keys into 32-bit seeds taken from the first four bytes of an MD5 digest, computed
 * through OpenSSL's EVP interface. item_seed keeps the low 31 bits. seed_of hashes the tag and key
 * joined by a colon.
 */
#include "unified/assets/seeds.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace orvane::unified {

std::uint32_t md5_prefix32(std::string_view utf8) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest raises runtime_error instead of returning a seed.
    if (EVP_Digest(utf8.data(), utf8.size(), digest, &len, EVP_md5(), nullptr) != 1 || len < 4)
        throw std::runtime_error("MD5 digest failed");
    return (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) | (std::uint32_t(digest[2]) << 8) |
           std::uint32_t(digest[3]);
}

std::uint32_t item_seed(std::string_view key) { return md5_prefix32(key) & 0x7FFFFFFFu; }

std::uint32_t seed_of(std::string_view tag, std::string_view key) {
    std::string s;
    s.reserve(tag.size() + 1 + key.size());
    s.append(tag).append(1, ':').append(key);
    return md5_prefix32(s);
}

}  // namespace orvane::unified
