#pragma once
// Where a session render's video begins and ends. Frames before the first
// speech frame are dropped; after the last piece of audio the session is
// drained until it returns to rest (an idle frame after speech), stays quiet
// past the deadline, or still shows no speech once the deadline has passed.
// Times are seconds on the monotonic clock; the caller reads the quiet time
// afresh at each use, so it is passed in rather than stored.
#include <string>

namespace orvane::local {

// How a pulled frame's kind compares with the session module's kinds.
struct FrameKind {
    bool speech = false;
    bool idle = false;
};

enum class StopReason { Unfinished, QuietDeadline, IdleFrame, NoSpeech };

// The text a render leaves in `stop_reason`.
std::string stop_reason_text(StopReason reason, double quiet_seconds);

class SessionDrain {
public:
    enum class Step {
        Deliver,  // hand the frame out (in the drain: renew the deadline first)
        Drop,     // discard it and pull again at once
        Sleep,    // nothing ready and time is left: wait one poll interval
        End,      // the render is over; see reason()
    };

    static constexpr double kPollSeconds = 0.005;

    // A frame pulled while pieces are still being pushed: no deadline here,
    // and once speech has begun every frame goes out, idle ones included.
    Step piece_frame(FrameKind kind);

    void start_drain(double now, double quiet) { deadline_ = now + quiet; }
    void renew(double now, double quiet) { deadline_ = now + quiet; }

    // The drain pulled nothing.
    Step drain_empty(double now);
    // The drain pulled a frame.
    Step drain_frame(FrameKind kind, double now);

    bool speaking() const { return speaking_; }
    double deadline() const { return deadline_; }
    StopReason reason() const { return reason_; }

private:
    bool speaking_ = false;
    double deadline_ = 0.0;
    StopReason reason_ = StopReason::Unfinished;
};

}  // namespace orvane::local
