#pragma once
// Whether a render gave as many frames as its speech should produce, and the
// words used when it did not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::local::completeness {

enum class ExpectStatus { Ok, DivisionByZero, NotFinite };

struct Expected {
    ExpectStatus status = ExpectStatus::Ok;
    std::optional<int64_t> count;  // none when the audio implies less than one frame
};

// Frames that `clip_bytes` of PCM imply at `fps`: the clip lasts
// clip_bytes / (bytes_per_frame * session_fps) seconds, times fps, truncated
// toward zero; none below 1.  The arithmetic is that of the interpreter's
// floats, so the result matches the count the caller would compute.
Expected expected_frames(double clip_bytes, double bytes_per_frame, double session_fps, double fps);

struct Verdict {
    std::optional<int64_t> floor;  // fewest frames that pass; none without an expected count
    bool is_short = false;
};

// The floor is the expected count less the larger of 2 frames and its
// `short_frac` share, truncated.  A render that gave no frame at all is
// short whatever was expected: an empty video is never a success, even when
// the tolerance would allow it for one or two expected frames.
Verdict judge(std::optional<int64_t> expected, int64_t delivered, double short_frac);

inline constexpr std::string_view kNoFrames =
    "no frames came out of that render \xe2\x80\x94 check that the audio has speech in it, "
    "then try again";

// "engine=<id> delivered 0 frames"
std::string no_frames_detail(std::string_view engine_id);

// "that render stopped early — <delivered> frames came out of the <expected> ..."
std::string short_message(int64_t delivered, int64_t expected);

// "engine=<id> delivered <n> frames, expected >= <floor> (audio implies
// <expected> at <fps> fps); the render ended on: <stop reason>"
std::string short_detail(std::string_view engine_id, int64_t delivered, int64_t floor,
                         int64_t expected, std::string_view fps_text,
                         std::string_view stop_reason);

inline constexpr std::string_view kFpsUnknown = "?";
inline constexpr std::string_view kStopNotRecorded = "not recorded";

}  // namespace orvane::local::completeness
