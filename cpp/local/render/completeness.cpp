/*
 * Computes how many frames a PCM clip should yield, decides whether a render fell short of that,
 * and formats the messages for the short and empty cases. judge takes its expected count from
 * expected_frames, while the string builders only concatenate their arguments.
 */
#include "local/render/completeness.h"

#include <algorithm>
#include <cmath>

namespace orvane::local::completeness {

Expected expected_frames(double clip_bytes, double bytes_per_frame, double session_fps, double fps) {
    Expected out;
    const double per_second = bytes_per_frame * session_fps;
    if (per_second == 0.0) {
        out.status = ExpectStatus::DivisionByZero;
        return out;
    }
    // For instance, 64000 bytes with bytes_per_frame 2 and session_fps 16000 last 2 s, which at
    // fps 25 gives 50 frames.
    const double seconds = clip_bytes / per_second;
    const double frames = seconds * fps;
    if (!std::isfinite(frames)) {
        out.status = ExpectStatus::NotFinite;
        return out;
    }
    const double whole = std::trunc(frames);
    if (whole >= 1.0) {
        // Values at or above 9.2e18 are clamped to INT64_MAX, because near 2^63 the cast to int64
        // would overflow.
        out.count = whole >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(whole);
    }
    return out;
}

Verdict judge(std::optional<int64_t> expected, int64_t delivered, double short_frac) {
    Verdict v;
    if (expected) {
        const double share = std::trunc(static_cast<double>(*expected) * short_frac);
        // For example, 50 expected frames with short_frac 0.1 give a share of 5 and a floor of 45;
        // with 10 expected frames the share of 1 is raised to 2, giving a floor of 8.
        const int64_t tolerance = std::max<int64_t>(2, static_cast<int64_t>(share));
        v.floor = *expected - tolerance;
    }
    v.is_short = delivered == 0 || (v.floor && delivered < *v.floor);
    return v;
}

std::string no_frames_detail(std::string_view engine_id) {
    std::string s = "engine=";
    s += engine_id;
    s += " delivered 0 frames";
    return s;
}

std::string short_message(int64_t delivered, int64_t expected) {
    std::string s = "that render stopped early \xe2\x80\x94 ";
    s += std::to_string(delivered);
    s += " frames came out of the ";
    s += std::to_string(expected);
    s += " this audio should produce, so the video would be short. Render it again.";
    return s;
}

std::string short_detail(std::string_view engine_id, int64_t delivered, int64_t floor,
                         int64_t expected, std::string_view fps_text,
                         std::string_view stop_reason) {
    std::string s = "engine=";
    s += engine_id;
    s += " delivered ";
    s += std::to_string(delivered);
    s += " frames, expected >= ";
    s += std::to_string(floor);
    s += " (audio implies ";
    s += std::to_string(expected);
    s += " at ";
    s += fps_text;
    s += " fps); the render ended on: ";
    s += stop_reason;
    return s;
}

}  // namespace orvane::local::completeness
