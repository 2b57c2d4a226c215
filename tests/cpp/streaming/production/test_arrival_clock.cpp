/*
 * Tests the timing behind playout. ArrivalWindow collects seconds of audio received since its
 * first timestamp. StartTiming uses that window, the picture period and a callback for the model's
 * chunk-1 need to predict whether the next chunk's pictures come in time. PlayoutClock queues
 * items, paces them one picture per tick, decides when an utterance starts and resets.
 * decide_start consults the clock's StartTiming only between chunk 0 and the preroll, and that
 * memory is forgotten once playing begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "streaming/production/arrival.h"
#include "streaming/production/clock.h"

using namespace orvane::streaming;

namespace {

// note opens a window at its first time and sums durations, and ended keeps only the first end
// stamp. A note after the end opens a new window but keeps the old t_end, and dropped clears the
// start and sum but not t_end.
TEST(Arrival, WindowOpensAddsEndsAndDrops) {
    ArrivalWindow w;
    w.note(0.2, 10.0);
    w.note(0.3, 11.0);
    EXPECT_EQ(w.t0, 10.0);
    EXPECT_DOUBLE_EQ(w.s, 0.5);
    w.ended(12.0);
    w.ended(13.0);  // the first stamp stays
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.t_end, 12.0);
    w.note(0.1, 14.0);  // an ended window opens anew
    EXPECT_EQ(w.t0, 14.0);
    EXPECT_DOUBLE_EQ(w.s, 0.1);
    EXPECT_FALSE(w.done);
    EXPECT_EQ(w.t_end, 12.0);
    w.dropped();
    EXPECT_FALSE(w.t0);
    EXPECT_EQ(w.s, 0.0);
    EXPECT_EQ(w.t_end, 12.0);
    w.ended(15.0);
    EXPECT_FALSE(w.t0);
    EXPECT_TRUE(w.done);
}

TEST(Arrival, NonPositiveDurationsAddNothingButOpen) {
    ArrivalWindow w;
    // A non-positive or NaN duration still opens the window at its time but adds nothing. Later
    // notes never move t0.
    w.note(-1.0, 3.0);
    EXPECT_EQ(w.t0, 3.0);
    EXPECT_EQ(w.s, 0.0);
    w.note(std::numeric_limits<double>::quiet_NaN(), 4.0);
    w.note(0.0, 4.0);
    EXPECT_EQ(w.s, 0.0);
    EXPECT_EQ(w.t0, 3.0);
}

TEST(StartTiming, AudioModel) {
    // ahead_s is 11 picture periods in both setups (11 × 0.05 = 0.55, 11 × 0.04 = 0.44).
    // audio_for(21) is 32 periods (1.6 and 1.28). chunk1_from_samples(25600) is 25,600 / 16,000 =
    // 1.6.
    StartTiming a(800, 1.0 / 20);
    EXPECT_NEAR(a.ahead_s(), 0.55, 1e-12);
    EXPECT_NEAR(a.audio_for(21), 1.6, 1e-12);
    EXPECT_NEAR(a.model_chunk1_s(), 3.2, 1e-12);
    StartTiming b(640, 1.0 / 25);
    EXPECT_NEAR(b.ahead_s(), 0.44, 1e-12);
    EXPECT_NEAR(b.audio_for(21), 1.28, 1e-12);
    EXPECT_DOUBLE_EQ(StartTiming::chunk1_from_samples(25600), 1.6);
}

// Builds an open window with a start time and seconds received, with done left unset.
ArrivalWindow window(double t0, double s) {
    ArrivalWindow w;
    w.t0 = t0;
    w.s = s;
    return w;
}

TEST(StartTiming, WorkedExample) {
    StartTiming t(800, 0.05);
    const ArrivalWindow w = window(100.0, 2.0);
    auto model = [&] { return t.model_chunk1_s(); };
    EXPECT_TRUE(t.next_chunk_in_time(21, 101.0, w, model, std::nullopt, std::nullopt));
    EXPECT_EQ(t.t_chunk0(), 101.0);
    EXPECT_NEAR(*t.lag0(), 0.2, 1e-12);
    // forget clears the stored chunk-0 time and lag. The same call with 0.5 in the last slot then
    // answers false.
    t.forget();
    EXPECT_FALSE(t.next_chunk_in_time(21, 101.0, w, model, std::nullopt, 0.5));
}

TEST(StartTiming, NoWindowLeavesMemoryUnsetAndAsksNothing) {
    StartTiming t(800, 0.05);
    int asked = 0;
    auto need = [&] { ++asked; return 3.2; };
    // An empty window, or one with no seconds received, answers false. It never calls the need
    // callback and stores no chunk-0 time.
    EXPECT_FALSE(t.next_chunk_in_time(30, 5.0, ArrivalWindow{}, need, std::nullopt, std::nullopt));
    EXPECT_FALSE(t.next_chunk_in_time(30, 5.0, window(1.0, 0.0), need, std::nullopt, std::nullopt));
    EXPECT_FALSE(t.t_chunk0());
    EXPECT_EQ(asked, 0);
}

TEST(StartTiming, SecondTestKeepsFirstMemoryAndUsesEndStamp) {
    StartTiming t(800, 0.05);
    auto need = [] { return 3.2; };
    ArrivalWindow w = window(100.0, 2.0);
    t.next_chunk_in_time(21, 101.0, w, need, std::nullopt, std::nullopt);
    const auto lag = t.lag0();
    w.s = 4.0;
    w.done = true;
    w.t_end = 100.0;  // all in one push: the rate is 1000 x got
    t.next_chunk_in_time(30, 102.0, w, need, std::nullopt, std::nullopt);
    EXPECT_EQ(t.t_chunk0(), 101.0);
    // The second call keeps the first call's t_chunk0 and lag0.
    EXPECT_EQ(t.lag0(), lag);
    // t_audio1 = t_chunk0 = 101; r1 = 0.2 * 1.35 = 0.27; 102 + 1.5 >= 101.42.
    EXPECT_TRUE(t.next_chunk_in_time(30, 102.0, w, need, std::nullopt, std::nullopt));
    // r0 known: 1.35 x r0 replaces lag0; 101.0 + 21 x 0.05 = 102.05 < 101.0 + 1.35 + 0.15.
    StartTiming u(800, 0.05);
    EXPECT_FALSE(u.next_chunk_in_time(21, 101.0, w, need, 1.0, std::nullopt));
}

TEST(StartTiming, ZeroLagMeansOnlyTheArrivalPrediction) {
    StartTiming t(800, 0.05);
    // The pictures for 1.6 s of audio are there as soon as that audio is:
    // no lag, so r1 = 0 and only the arrival prediction and the margin count.
    const ArrivalWindow w = window(100.0, 1.6);
    auto need = [] { return 3.2; };
    // t_audio1 = 100 + 3.2 / 1.6 = 102; 101 + 21 x 0.05 = 102.05 < 102.15.
    EXPECT_FALSE(t.next_chunk_in_time(21, 101.0, w, need, std::nullopt, std::nullopt));
    // Audio arriving exactly at real time leaves a lag of 0.
    EXPECT_EQ(t.lag0(), 0.0);
    // 101 + 23 × 0.05 = 102.15 is no longer below 102.15, so the chunk counts as in time.
    EXPECT_TRUE(t.next_chunk_in_time(23, 101.0, w, need, std::nullopt, std::nullopt));
}

TEST(PlayoutClock, ScheduleCatchesUpAtMostHalfASecond) {
    // Ticks are 0.05 s apart at 20 fps. After falling 2 s behind, the next due time is pulled to
    // 0.5 s before now (102.05 - 0.5 = 101.55), so the burst is about ten ticks rather than forty.
    PlayoutClock c(20, 800, 100.0);
    EXPECT_FALSE(c.wait_s(100.0));  // the first tick is due at once
    c.tick(100.0);
    EXPECT_DOUBLE_EQ(c.next_due(), 100.05);
    EXPECT_NEAR(*c.wait_s(100.01), 0.04, 1e-12);
    c.tick(102.05);  // fell 2 s behind
    EXPECT_DOUBLE_EQ(c.next_due(), 101.55);
    int burst = 0;
    // wait_s gives nothing once a tick is due, so this counts ticks issued back to back at a
    // frozen time.
    while (!c.wait_s(102.05)) {
        c.tick(102.05);
        ++burst;
    }
    // About half a second of ticks back to back (the last may tie the clock).
    EXPECT_GE(burst, 10);
    EXPECT_LE(burst, 11);
}

TEST(PlayoutClock, RefusesNoFrameRateAndAnEmptyTake) {
    // A frame rate of zero or below is refused at construction.
    EXPECT_THROW(PlayoutClock(0, 800, 0.0), std::invalid_argument);
    EXPECT_THROW(PlayoutClock(-20, 800, 0.0), std::invalid_argument);
    PlayoutClock c(20, 800, 0.0);
    EXPECT_THROW(c.take_front(), std::out_of_range);
    c.push(ItemKind::Picture);
    EXPECT_EQ(c.take_front(), ItemKind::Picture);
    EXPECT_THROW(c.take_front(), std::out_of_range);  // and the counts stay whole
    EXPECT_EQ(c.ready(), 0);
}

TEST(PlayoutClock, StartsOnPrerollOrEndAndPlaysOnePicturePerTick) {
    // With an empty window the timing test answers false, so only the preroll or a queued end can
    // start playback.
    auto never = [] { return 1e9; };
    PlayoutClock c(20, 800, 0.0);
    for (int i = 0; i < 20; ++i) c.push(ItemKind::Picture);
    c.tick(0.0);
    // 20 pictures do not start playback, but 36 do. Each tick then forwards one picture, after
    // which fill reports Nothing.
    EXPECT_FALSE(c.decide_start(0.0, ArrivalWindow{}, never, std::nullopt, std::nullopt));
    EXPECT_EQ(c.fill(), Fill::Resting);
    for (int i = 0; i < 16; ++i) c.push(ItemKind::Picture);
    c.tick(0.05);
    EXPECT_TRUE(c.decide_start(0.05, ArrivalWindow{}, never, std::nullopt, std::nullopt));
    EXPECT_TRUE(c.forwards());
    EXPECT_EQ(c.take_front(), ItemKind::Picture);
    EXPECT_FALSE(c.forwards());  // one picture a tick
    EXPECT_EQ(c.fill(), Fill::Nothing);
}

TEST(PlayoutClock, ShortUtteranceEndsThenRests) {
    auto never = [] { return 1e9; };
    PlayoutClock c(20, 800, 0.0);
    for (int i = 0; i < 4; ++i) c.push(ItemKind::Picture);
    c.push(ItemKind::PictureEos);
    double now = 0.0;
    c.tick(now);
    // Four pictures and a PictureEos start at once because the utterance's end is queued. Five
    // ticks show five pictures, and by the sixth the clock rests and has stopped playing.
    EXPECT_TRUE(c.decide_start(now, ArrivalWindow{}, never, std::nullopt, std::nullopt));
    int shown = 0;
    for (int tick = 0; tick < 6; ++tick) {
        if (tick) c.tick(now += 0.05);
        while (c.forwards()) c.take_front();
        if (c.shown()) ++shown;
        if (tick == 5) {
            EXPECT_EQ(c.fill(), Fill::Resting);
        }
    }
    EXPECT_EQ(shown, 5);
    EXPECT_FALSE(c.playing());
}

TEST(PlayoutClock, MarkerGoesWithNoPictureAndUnderrunNeedsAPicture) {
    auto never = [] { return 1e9; };
    PlayoutClock c(20, 800, 0.0);
    c.push(ItemKind::Picture);
    c.push(ItemKind::Picture);
    // An Error ends the utterance and goes out on a tick without a picture of its own. The state
    // is Underrun because playback goes on showing the last picture. A lone Marker starts and
    // finishes an utterance with nothing shown.
    c.push(ItemKind::Error);  // terminal: ended
    c.tick(0.0);
    EXPECT_TRUE(c.decide_start(0.0, ArrivalWindow{}, never, std::nullopt, std::nullopt));
    c.take_front();
    c.tick(0.05);
    c.take_front();
    c.tick(0.1);
    EXPECT_TRUE(c.forwards());
    EXPECT_EQ(c.take_front(), ItemKind::Error);
    EXPECT_EQ(c.fill(), Fill::Underrun);  // still playing, the last picture repeats

    PlayoutClock d(20, 800, 0.0);
    d.push(ItemKind::Marker);
    d.tick(0.0);
    EXPECT_TRUE(d.decide_start(0.0, ArrivalWindow{}, never, std::nullopt, std::nullopt));
    EXPECT_EQ(d.take_front(), ItemKind::Marker);
    EXPECT_FALSE(d.playing());
    EXPECT_EQ(d.fill(), Fill::Resting);
}

TEST(PlayoutClock, ResetKeepsTerminalsInOrderAndNeedsAFreshStart) {
    PlayoutClock c(20, 800, 0.0);
    c.push(ItemKind::Picture);
    c.push(ItemKind::Error);
    c.push(ItemKind::PictureEos);
    c.push(ItemKind::End);
    c.push(ItemKind::Marker);
    // reset drops the pictures and returns the queue positions of the terminals it keeps: Error at
    // 1 and End at 3. drain_terminals then reports them at 0 and 1 and empties the queue.
    EXPECT_EQ(c.reset(), (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(c.ready(), 0);
    EXPECT_TRUE(c.has_terminal());
    EXPECT_FALSE(c.playing());
    EXPECT_EQ(c.drain_terminals(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(c.size(), 0u);
    EXPECT_FALSE(c.ended());
}

TEST(PlayoutClock, EarlyStartOnlyBetweenChunk0AndPreroll) {
    int asked = 0;
    auto need = [&] { ++asked; return 0.0; };
    ArrivalWindow w = window(0.0, 100.0);
    PlayoutClock c(20, 800, 0.0);
    for (int i = 0; i < 20; ++i) c.push(ItemKind::Picture);
    c.tick(1.0);
    // At 20 pictures the need callback is never asked. At 21 it is asked once, and a need of 0
    // starts playback.
    EXPECT_FALSE(c.decide_start(1.0, w, need, std::nullopt, std::nullopt));
    EXPECT_EQ(asked, 0);
    c.push(ItemKind::Picture);
    c.tick(1.05);
    EXPECT_TRUE(c.decide_start(1.05, w, need, 0.0, std::nullopt));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(c.timing().t_chunk0());  // forgotten once playing starts
}

}  // namespace
