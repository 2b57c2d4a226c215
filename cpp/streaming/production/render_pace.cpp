/*
 * Remembers the per-picture render times of the last kRecent pushes and estimates from the
 * slowest.
 */
#include "streaming/production/render_pace.h"

#include <algorithm>
#include <cmath>

namespace orvane::streaming {

void RenderPace::record(double seconds, int64_t pictures) {
    if (pictures <= 0 || !std::isfinite(seconds) || seconds < 0.0) return;
    per_picture_.push_back(seconds / static_cast<double>(pictures));
    if (per_picture_.size() > kRecent) per_picture_.pop_front();
}

std::optional<double> RenderPace::estimate(int64_t pictures) const {
    if (per_picture_.empty()) return std::nullopt;
    const double worst = *std::max_element(per_picture_.begin(), per_picture_.end());
    // With 0.02 and 0.05 s per picture and 32 pictures, the estimate is 0.05 x 32 x 1.25 = 2.0 s;
    // negative counts give 0.
    return worst * static_cast<double>(std::max<int64_t>(pictures, 0)) * kAllowance;
}

}  // namespace orvane::streaming
