#include "streaming/runtime/pcm.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace orvane::streaming {

std::optional<std::int64_t> resampled_length(std::int64_t size, std::int64_t src_sr, std::int64_t dst_sr) {
    if (src_sr == 0) return std::nullopt;
    // The product is exact; its quotient is taken as one correctly rounded
    // double, as a true division of two integers would give.
    const __int128 prod = static_cast<__int128>(size) * dst_sr;
    const long double q = static_cast<long double>(prod) / static_cast<long double>(src_sr);
    const double exact = static_cast<double>(q);
    const double r = std::nearbyint(exact);  // default rounding: to nearest, ties to even
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775807.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::optional<double> resampled_length_real(std::int64_t size, double src_sr, double dst_sr) {
    if (src_sr == 0.0) return std::nullopt;
    return std::nearbyint(static_cast<double>(size) * dst_sr / src_sr);
}

bool input_rate_ok(double hz) {
    // NaN fails both comparisons; infinities fail one.
    return hz >= kMinInputRateHz && hz <= kMaxInputRateHz;
}

double pcm_bytes_seconds(std::int64_t nbytes, double sample_rate) {
    const double rate = sample_rate == 0.0 ? 1.0 : sample_rate;
    return static_cast<double>(nbytes) * 0.5 / rate;
}

}  // namespace orvane::streaming
