#include "local/cache/cache_cap.h"

#include <cmath>
#include <limits>

#include "common/env.h"
#include "common/pyrules/numbers.h"

namespace orvane::local {

std::int64_t cap_bytes_for(const std::optional<std::string>& setting, double default_gb) {
    double gb = default_gb;
    if (setting && !setting->empty()) {
        if (auto v = pyrules::parse_float(*setting)) gb = *v;
    }
    if (0.0 > gb) gb = 0.0;
    // A cap that is not a number (nan, inf) would otherwise stop every sweep,
    // stale unpack directories included: fall back to the default instead.
    if (!std::isfinite(gb)) gb = default_gb;
    if (!std::isfinite(gb) || gb < 0.0) gb = kDefaultCacheGb;
    double bytes = gb * 1e9;
    constexpr double kLimit = 9223372036854775807.0;  // 2^63, not representable below
    if (!(bytes < kLimit)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytes);
}

std::int64_t cache_cap_bytes(double default_gb) { return cap_bytes_for(env_get("ORVANE_AVATAR_CACHE_GB"), default_gb); }

}  // namespace orvane::local
