#pragma once
// Timing of one render: from the moment the engine takes its first piece of
// audio to the arrival of its last frame.
#include <cstdint>
#include <optional>

namespace orvane::local::render_stats {

inline constexpr double kMinSeconds = 1e-9;  // a render never reports zero time

inline constexpr const char* kLogFormat =
    "orvane: render %d frames in %.2f s = %.1f fps steady state "
    "(first audio push -> last frame; model load excluded)";

struct Stats {
    int64_t frames;
    double render_seconds;
    double render_fps;
};

// Seconds of the high-resolution monotonic clock (the interpreter's
// performance counter reads the same clock).
double now_seconds();

class RenderClock {
public:
    // A piece of audio was taken; only the first one starts the clock.
    void piece(double now) {
        if (!t0_) t0_ = now;
    }
    // A frame arrived.
    void frame(double now) {
        t1_ = now;
        ++n_;
    }
    // None until a piece was taken and a frame came.
    std::optional<Stats> stats() const;

    std::optional<double> t0() const { return t0_; }
    std::optional<double> t1() const { return t1_; }
    int64_t n() const { return n_; }

private:
    std::optional<double> t0_, t1_;
    int64_t n_ = 0;
};

}  // namespace orvane::local::render_stats
