#pragma once
// How long the engine takes to render its pictures, as a stream without a
// playout clock judges the start of an utterance by it.
//
// The engine's render times vary from chunk to chunk, the more so on a busy
// machine, and a chunk that comes later than its pictures are due is a gap in
// the voice. So the estimate is the slowest recent render per picture, with
// an allowance on top, not an average.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace orvane::streaming {

class RenderPace {
public:
    // Renders remembered: about half a minute of a chunked engine's speech.
    static constexpr std::size_t kRecent = 16;
    // Allowance on the slowest recent render.
    static constexpr double kAllowance = 1.25;

    // A push that took `seconds` and made `pictures` more pictures ready.
    // One that made none, or that is not a time, says nothing of the pace.
    void record(double seconds, int64_t pictures);
    std::size_t size() const { return per_picture_.size(); }
    // Seconds the engine may take to render `pictures` more, at the slowest
    // recent pace with the allowance; none before any render was recorded.
    std::optional<double> estimate(int64_t pictures) const;
    void clear() { per_picture_.clear(); }

private:
    std::deque<double> per_picture_;
};

}  // namespace orvane::streaming
