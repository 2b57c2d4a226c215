/*
 * Checks SessionDrain, which decides frame by frame whether to drop, deliver, sleep or end. Before
 * the drain, piece_frame drops frames until the first speech frame and then delivers everything.
 * start_drain(now, quiet) sets a deadline of now + quiet, and drain_frame, drain_empty and renew
 * work against that deadline, setting reason() whenever they return End.
 */
#include <gtest/gtest.h>

#include "local/render/session_drain.h"

using namespace orvane::local;
using Step = SessionDrain::Step;

namespace {
constexpr FrameKind kSpeech{true, false};
constexpr FrameKind kIdle{false, true};
constexpr FrameKind kOther{false, false};
}  // namespace

TEST(SessionDrain, PiecePhaseDropsUntilSpeechThenPassesEverything) {
    SessionDrain d;
    EXPECT_EQ(d.piece_frame(kOther), Step::Drop);
    EXPECT_EQ(d.piece_frame(kIdle), Step::Drop);
    EXPECT_EQ(d.piece_frame(kSpeech), Step::Deliver);
    EXPECT_TRUE(d.speaking());
    EXPECT_EQ(d.piece_frame(kIdle), Step::Deliver);  // no ending before the drain
    EXPECT_EQ(d.piece_frame(kOther), Step::Deliver);
}

TEST(SessionDrain, IdleAfterSpeechEndsTheDrain) {
    SessionDrain d;
    d.piece_frame(kSpeech);
    // The deadline is 110, yet the idle frame at 101 ends the drain at once because speech was
    // already seen.
    d.start_drain(100.0, 10.0);
    EXPECT_EQ(d.drain_frame(kOther, 101.0), Step::Deliver);
    EXPECT_EQ(d.drain_frame(kIdle, 101.0), Step::End);
    EXPECT_EQ(d.reason(), StopReason::IdleFrame);
}

TEST(SessionDrain, QuietDeadlineIsStrictlyLaterThan) {
    SessionDrain d;
    d.start_drain(100.0, 2.0);
    EXPECT_EQ(d.drain_empty(102.0), Step::Sleep);  // exactly at the deadline: poll again
    EXPECT_EQ(d.drain_empty(102.0001), Step::End);
    EXPECT_EQ(d.reason(), StopReason::QuietDeadline);
}

TEST(SessionDrain, SpeechInTheDrainStartsTheVideoAndRenewalMovesTheDeadline) {
    SessionDrain d;
    d.start_drain(0.0, 1.0);
    // Before speech, drain frames are dropped. renew(0.9, 1.0) moves the deadline from 1.0 to 1.9,
    // so 1.5 sleeps and 1.91 ends.
    EXPECT_EQ(d.drain_frame(kOther, 0.5), Step::Drop);
    EXPECT_EQ(d.drain_frame(kSpeech, 0.9), Step::Deliver);
    d.renew(0.9, 1.0);
    EXPECT_EQ(d.drain_empty(1.5), Step::Sleep);  // would have ended without the renewal
    EXPECT_EQ(d.drain_empty(1.91), Step::End);
}

TEST(SessionDrain, NoSpeechEndsOnlyOnAFramePastTheDeadline) {
    SessionDrain d;
    d.start_drain(0.0, 1.0);
    // Without speech, a frame exactly at the deadline is still dropped; only a frame after it ends
    // the drain, with NoSpeech.
    EXPECT_EQ(d.drain_frame(kIdle, 1.0), Step::Drop);
    EXPECT_EQ(d.drain_frame(kIdle, 1.01), Step::End);
    EXPECT_EQ(d.reason(), StopReason::NoSpeech);
}

TEST(SessionDrain, NegativeQuietEndsAtTheFirstEmptyPoll) {
    SessionDrain d;
    d.piece_frame(kSpeech);
    // 5 + (-1) puts the deadline at 4, already past at 5.
    d.start_drain(5.0, -1.0);
    EXPECT_EQ(d.drain_empty(5.0), Step::End);
}

TEST(StopReasonText, Texts) {
    EXPECT_EQ(stop_reason_text(StopReason::QuietDeadline, 10.0), "quiet-deadline (10s with no frame)");
    // The seconds are rounded, not truncated: 0.6 shows as 1, while 2.5 shows as 2.
    EXPECT_EQ(stop_reason_text(StopReason::QuietDeadline, 2.5), "quiet-deadline (2s with no frame)");
    EXPECT_EQ(stop_reason_text(StopReason::QuietDeadline, 0.6), "quiet-deadline (1s with no frame)");
    EXPECT_EQ(stop_reason_text(StopReason::IdleFrame, 1), "idle-frame (avatar returned to rest)");
    EXPECT_EQ(stop_reason_text(StopReason::NoSpeech, 1), "no-speech-in-utterance");
    EXPECT_EQ(stop_reason_text(StopReason::Unfinished, 1), "unfinished");
}
