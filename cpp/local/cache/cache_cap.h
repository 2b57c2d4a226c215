#pragma once
// The avatar cache's size cap, from ORVANE_AVATAR_CACHE_GB (gigabytes of
// 10^9 bytes), read at every use.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::local {

inline constexpr double kDefaultCacheGb = 10.0;

// Cap in bytes for a setting (nullopt: unset), read as float() reads it.
// Unset, empty, unparsable and
// not-a-number or infinite values give the default; negative values give 0;
// a finite value whose byte count does not fit saturates, so that it is
// never exceeded.
std::int64_t cap_bytes_for(const std::optional<std::string>& setting, double default_gb = kDefaultCacheGb);

// The same for the current environment.
std::int64_t cache_cap_bytes(double default_gb = kDefaultCacheGb);

}  // namespace orvane::local
