#pragma once
// The arrival window of one utterance's audio: when its first piece came, how
// many seconds of audio have come since, and when its last piece came. The
// playout clock's start-early test reads it (start_timing in clock.h).
#include <optional>

namespace orvane::streaming {

struct ArrivalWindow {
    std::optional<double> t0;     // the window opened here; none: no window
    double s = 0.0;               // seconds of audio noted since t0
    bool done = false;            // the window's end has been stamped
    std::optional<double> t_end;  // time of the last end stamp

    // A piece of `seconds` of audio arrived at `now`. A window that is closed
    // or ended opens anew; a duration that is not above zero adds nothing.
    void note(double seconds, double now);
    // The utterance's last audio arrived at `now`; the first stamp stays.
    void ended(double now);
    // A barge-in forgot the utterance; the last end stamp stays.
    void dropped();
};

}  // namespace orvane::streaming
