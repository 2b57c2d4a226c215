#pragma once
// Integer seeds derived from text keys, so that the same avatar item or tag
// always drives the same random streams.
#include <cstdint>
#include <string_view>

namespace orvane::unified {

// First four bytes of the MD5 digest of `utf8`, read big-endian.
std::uint32_t md5_prefix32(std::string_view utf8);

// md5_prefix32(key) with its top bit cleared: a seed in 0 .. 2^31 - 1.
std::uint32_t item_seed(std::string_view key);

// md5_prefix32 of "<tag>:<key>", the full 32-bit range.
std::uint32_t seed_of(std::string_view tag, std::string_view key);

}  // namespace orvane::unified
