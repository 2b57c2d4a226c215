/*
 * Reads the monotonic clock and turns a RenderClock's first-piece time, last-frame time and frame
 * count into rate figures.
 */
#include "local/render/render_stats.h"

#include <algorithm>
#include <chrono>

namespace orvane::local::render_stats {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::optional<Stats> RenderClock::stats() const {
    if (!t0_ || !t1_ || n_ == 0) return std::nullopt;
    // With t1 equal to t0, 3 frames give 3 / 1e-9 fps instead of a division by zero.
    const double secs = std::max(*t1_ - *t0_, kMinSeconds);
    return Stats{n_, secs, static_cast<double>(n_) / secs};
}

}  // namespace orvane::local::render_stats
