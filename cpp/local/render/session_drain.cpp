/*
 * Decides, frame by frame, whether a session render delivers, drops, waits or ends, and gives the
 * reason it ended. piece_frame is used while audio is being pushed. After start_drain, drain_empty
 * and drain_frame share speaking_ and deadline_, and the caller renews the deadline on each
 * Deliver.
 */
#include "local/render/session_drain.h"

#include <cstdio>

namespace orvane::local {

std::string stop_reason_text(StopReason reason, double quiet_seconds) {
    switch (reason) {
        case StopReason::Unfinished:
            return "unfinished";
        case StopReason::QuietDeadline: {
            // Whole seconds, rounded half to even like the rest of the
            // system's fixed-point texts (2.5 -> "2", 0.6 -> "1").
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f", quiet_seconds);
            return std::string("quiet-deadline (") + buf + "s with no frame)";
        }
        case StopReason::IdleFrame:
            return "idle-frame (avatar returned to rest)";
        case StopReason::NoSpeech:
            return "no-speech-in-utterance";
    }
    // Reached only for a value that is not a named enumerator.
    return "unfinished";
}

SessionDrain::Step SessionDrain::piece_frame(FrameKind kind) {
    // The first speech frame latches speaking_, so later frames go out even when they are idle.
    if (!speaking_ && !kind.speech) return Step::Drop;
    speaking_ = true;
    return Step::Deliver;
}

SessionDrain::Step SessionDrain::drain_empty(double now) {
    // The test is strict: when now equals the deadline, the drain sleeps once more.
    if (now > deadline_) {
        reason_ = StopReason::QuietDeadline;
        return Step::End;
    }
    return Step::Sleep;
}

SessionDrain::Step SessionDrain::drain_frame(FrameKind kind, double now) {
    if (!speaking_) {
        if (!kind.speech) {
            // Before speech, rest frames are dropped until the deadline passes; with a deadline of
            // 12.0, a rest frame at 12.1 ends the render as NoSpeech.
            if (now > deadline_) {
                reason_ = StopReason::NoSpeech;
                return Step::End;
            }
            return Step::Drop;
        }
        speaking_ = true;
        return Step::Deliver;
    }
    // An idle frame ends the render only after speech has begun.
    if (kind.idle) {
        reason_ = StopReason::IdleFrame;
        return Step::End;
    }
    return Step::Deliver;
}

}  // namespace orvane::local
