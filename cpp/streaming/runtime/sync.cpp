/*
 * Implements the consumer's timing: a cleaned queued reading, a held picture's due time, and
 * frames per second from a cadence.
 */
#include "streaming/runtime/sync.h"

#include <algorithm>
#include <cmath>

namespace orvane::streaming {

double queued_seconds(double reading) {
    if (std::isnan(reading) || reading < 0.0) return 0.0;
    return reading;
}

double picture_due(double now, double queued, std::int64_t samples, double sample_rate, double lead) {
    const double dur = static_cast<double>(samples) / sample_rate;
    double ahead = queued_seconds(queued) - dur;
    // A sample rate of 0 makes dur infinite or NaN; both end as 0 here.
    if (std::isnan(ahead) || ahead < 0.0) ahead = 0.0;
    return now + ahead - lead;
}

std::int64_t fps_from_cadence(std::int64_t sample_rate, std::int64_t samples_per_tick, std::int64_t fallback) {
    if (sample_rate <= 0 || samples_per_tick <= 0) return fallback;
    // 16000 and 640 give 25; 16000 and 20000 give 0, raised to 1.
    return std::max<std::int64_t>(sample_rate / samples_per_tick, 1);
}

}  // namespace orvane::streaming
