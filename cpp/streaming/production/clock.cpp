/*
 * Decides when a chunked stream's buffered utterance may start, and paces its ticks. PlayoutClock
 * keeps a queue of item kinds; count() updates its picture, end and terminal counts on each push
 * and take. A tick runs tick, then decide_start while wants_start holds, then take_front while
 * forwards holds, then fill.
 */
#include "streaming/production/clock.h"

#include <algorithm>
#include <stdexcept>

#include "streaming/production/ticks.h"

namespace orvane::streaming {

bool is_terminal(ItemKind k) { return k == ItemKind::Error || k == ItemKind::End; }

// ---- start timing ----------------------------------------------------------

StartTiming::StartTiming(int64_t spt, double period)
    : period_(period),
      // The first product is an exact integer product; the rest is double arithmetic.
      ahead_s_(static_cast<double>(kO2ChunkFrames * spt) / static_cast<double>(kSampleRateHz) -
               kO2Chunk0Frames * period) {}

// Frame f needs f periods of audio plus the lead ahead_s_: with spt 640 at 25 fps, the lead is
// 1.28 - 0.84 = 0.44 s.
double StartTiming::audio_for(int64_t frames) const {
    return static_cast<double>(frames) * period_ + ahead_s_;
}

double StartTiming::model_chunk1_s() const { return audio_for(kO2Chunk0Frames + kO2ChunkFrames); }

double StartTiming::chunk1_from_samples(double samples) {
    return samples / static_cast<double>(kSampleRateHz);
}

bool StartTiming::next_chunk_in_time(int64_t ready, double now, const ArrivalWindow& arr,
                                     const std::function<double()>& need1, std::optional<double> r0,
                                     std::optional<double> steady) {
    const double got = arr.s;
    // With no window or no audio there is no rate, so the start waits.
    if (!arr.t0 || got <= 0.0) return false;
    const double t0 = *arr.t0;
    // The first call per utterance stamps when chunk 0 was ready and how late that was against the
    // arrival rate.
    if (!t_chunk0_) {
        t_chunk0_ = now;
        const double rate0 = got / std::max(now - t0, kMinElapsedS);
        lag0_ = std::max(0.0, now - (t0 + audio_for(ready) / rate0));
    }
    const double need = need1();
    // After the end, the rate stops at the end stamp, so time spent waiting does not lower it.
    const double e = (arr.done && arr.t_end) ? *arr.t_end : now;
    const double rate = got / std::max(e - t0, kMinElapsedS);
    const double t_audio1 = std::max(*t_chunk0_, t0 + need / rate);
    double r1;
    // Chunk 1's render time is steady as it is; else r0, or a nonzero lag0, scaled by kO2R1Factor;
    // else zero.
    if (steady) {
        r1 = *steady;
    } else {
        double b = 0.0;
        if (r0) b = *r0;
        else if (lag0_ && *lag0_ != 0.0) b = *lag0_;
        r1 = b * kO2R1Factor;
    }
    return now + static_cast<double>(ready) * period_ >= t_audio1 + r1 + kO2StartMarginS;
}

// ---- playout clock ---------------------------------------------------------

namespace {
// A clock of no frames a second has no period; one below would tick backwards.
int64_t checked_fps(int64_t fps) {
    if (fps < 1) throw std::invalid_argument("the playout clock needs at least 1 frame per second");
    return fps;
}
}  // namespace

// timing_ is declared first, so checked_fps throws before fps divides anything.
PlayoutClock::PlayoutClock(int64_t fps, int64_t spt, double now)
    : timing_(spt, 1.0 / static_cast<double>(checked_fps(fps))),
      period_(1.0 / static_cast<double>(fps)),
      next_due_(now) {}

void PlayoutClock::count(ItemKind k, int d) {
    if (k == ItemKind::Picture || k == ItemKind::PictureEos) pictures_ += d;
    if (k == ItemKind::PictureEos || k == ItemKind::Marker) eos_frames_ += d;
    if (is_terminal(k)) terminals_ += d;
}

void PlayoutClock::push(ItemKind k) {
    buf_.push_back(k);
    count(k, +1);
}

std::vector<std::size_t> PlayoutClock::reset() {
    // Only terminal items survive a barge-in; their positions let the caller keep the same items
    // in its own queue.
    std::vector<std::size_t> keep;
    std::deque<ItemKind> kept;
    for (std::size_t i = 0; i < buf_.size(); ++i) {
        if (is_terminal(buf_[i])) {
            keep.push_back(i);
            kept.push_back(buf_[i]);
        }
    }
    buf_.swap(kept);
    pictures_ = eos_frames_ = 0;
    terminals_ = static_cast<int64_t>(buf_.size());
    playing_ = false;
    timing_.forget();
    return keep;
}

std::vector<std::size_t> PlayoutClock::drain_terminals() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < buf_.size(); ++i)
        if (is_terminal(buf_[i])) out.push_back(i);
    buf_.clear();
    pictures_ = eos_frames_ = terminals_ = 0;
    return out;
}

std::optional<double> PlayoutClock::wait_s(double now) const {
    if (now < next_due_) return next_due_ - now;
    return std::nullopt;
}

void PlayoutClock::tick(double now) {
    const double stepped = next_due_ + period_;
    // With period 0.04, due 10.0 and now 11.0, the schedule jumps to 10.5, so ticks at most 0.5 s
    // late fire back to back.
    const double floor = now - kO2CatchupS;
    next_due_ = floor > stepped ? floor : stepped;
    shown_ = false;
}

bool PlayoutClock::decide_start(double now, const ArrivalWindow& arr, const std::function<double()>& need1,
                                std::optional<double> r0, std::optional<double> steady) {
    if (!wants_start()) return false;
    const int64_t n = pictures_;
    // Start on a full preroll, on a buffered end, or early once chunk 0 is in and the test passes.
    playing_ = n >= kO2PrerollFrames || ended() ||
               (n >= kO2Chunk0Frames && timing_.next_chunk_in_time(n, now, arr, need1, r0, steady));
    if (playing_) timing_.forget();
    return playing_;
}

ItemKind PlayoutClock::take_front() {
    if (buf_.empty()) throw std::out_of_range("the playout buffer is empty");
    const ItemKind k = buf_.front();
    buf_.pop_front();
    count(k, -1);
    if (k == ItemKind::Picture || k == ItemKind::PictureEos) {
        have_last_ = true;
        // Only pictures mark the tick as shown, so blanks and markers before a picture go out in
        // the same tick.
        shown_ = true;
    }
    if (k == ItemKind::PictureEos || k == ItemKind::Marker) playing_ = false;
    return k;
}

Fill PlayoutClock::fill() const {
    // A picture went out: nothing. Playing after an earlier picture: underrun. Otherwise, not
    // started or nothing ever shown: resting.
    if (shown_) return Fill::Nothing;
    if (playing_ && have_last_) return Fill::Underrun;
    return Fill::Resting;
}

}  // namespace orvane::streaming
