#include "streaming/pcm.h"

#include <cfenv>
#include <cmath>

namespace orvane::streaming {

std::optional<std::int64_t> resampled_length(std::int64_t size, std::int64_t src_sr, std::int64_t dst_sr) {
    if (src_sr == 0) return std::nullopt;
    // The product is exact; its quotient is taken as one correctly rounded
    // double, as a true division of two integers would give.
    const __int128 prod = static_cast<__int128>(size) * dst_sr;
    const long double q = static_cast<long double>(prod) / static_cast<long double>(src_sr);
    const double exact = static_cast<double>(q);
    const double r = std::nearbyint(exact);  // default rounding: to nearest, ties to even
    return static_cast<std::int64_t>(r);
}

double pcm_bytes_seconds(std::int64_t nbytes, double sample_rate) {
    const double rate = sample_rate == 0.0 ? 1.0 : sample_rate;
    return static_cast<double>(nbytes) * 0.5 / rate;
}

}  // namespace orvane::streaming
