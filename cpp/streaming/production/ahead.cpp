/*
 * Caps the pictures production holds ahead of the consumer by frame rate.
 */
#include "streaming/production/ahead.h"

#include <algorithm>
#include <cmath>

#include "streaming/production/clock.h"

namespace orvane::streaming {

int64_t render_ahead_ticks(int64_t fps) {
    const auto ticks = static_cast<int64_t>(std::ceil(kRenderAheadS * static_cast<double>(std::max<int64_t>(fps, 1))));
    // At 10 fps ceil(25) = 25 is raised to 37, one above the preroll.
    return std::max<int64_t>(ticks, kO2PrerollFrames + 1);
}

bool may_hold_more(int64_t held, int64_t fps) { return held < render_ahead_ticks(fps); }

}  // namespace orvane::streaming
