#pragma once
// The playout clock of chunked (second-generation ondrel) streams: the kinds
// of the items it holds, its tick schedule, when an utterance may start
// playing, and what a tick sends when it shows no new picture. The Python
// side only moves the items; every count and decision is made here.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "streaming/production/arrival.h"

namespace orvane::streaming {

inline constexpr int kO2PrerollFrames = 36;
inline constexpr int kO2Chunk0Frames = 21;
inline constexpr int kO2ChunkFrames = 32;
inline constexpr double kO2StartMarginS = 0.15;
inline constexpr double kO2R1Factor = 1.35;
inline constexpr double kO2CatchupS = 0.5;
inline constexpr double kMinElapsedS = 0.001;

// What an item on the playout queue is, as far as the clock cares.
enum class ItemKind : uint8_t {
    Picture,     // a frame with a picture
    PictureEos,  // a frame with a picture that ends its utterance
    Marker,      // a frame without a picture that ends its utterance
    Blank,       // a frame without a picture that ends nothing
    Error,       // an error object (terminal)
    End,         // the end sentinel (terminal)
    Other,       // anything else: passed on like a blank frame
};

bool is_terminal(ItemKind k);

// The start-early test: may an utterance with `ready` buffered pictures start
// now, given how fast its audio arrives and how long the engine takes?
class StartTiming {
public:
    StartTiming(int64_t spt, double period);

    double period() const { return period_; }
    double ahead_s() const { return ahead_s_; }
    // Seconds of input audio after which the engine has made `frames` frames.
    double audio_for(int64_t frames) const;
    // Seconds of input audio after which the engine makes its second chunk,
    // by the model above (when the runtime cannot say).
    double model_chunk1_s() const;
    // The same from the runtime's own sample count.
    static double chunk1_from_samples(double samples);

    // `need1` is asked only once the arrival window holds audio.
    bool next_chunk_in_time(int64_t ready, double now, const ArrivalWindow& arr,
                            const std::function<double()>& need1, std::optional<double> r0,
                            std::optional<double> steady);
    void forget() { t_chunk0_.reset(); lag0_.reset(); }
    std::optional<double> t_chunk0() const { return t_chunk0_; }
    std::optional<double> lag0() const { return lag0_; }

private:
    double period_;
    double ahead_s_;
    std::optional<double> t_chunk0_;
    std::optional<double> lag0_;
};

// What a tick sends when it forwarded no picture.
enum class Fill : uint8_t { Nothing, Underrun, Resting };

class PlayoutClock {
public:
    // `fps` is at least 1; `now` is the start of the run (the first tick is due then).
    PlayoutClock(int64_t fps, int64_t spt, double now);

    StartTiming& timing() { return timing_; }
    bool playing() const { return playing_; }
    double next_due() const { return next_due_; }
    std::size_t size() const { return buf_.size(); }
    int64_t ready() const { return pictures_; }
    bool ended() const { return terminals_ > 0 || eos_frames_ > 0; }
    bool has_terminal() const { return terminals_ > 0; }

    void push(ItemKind k);
    // The reset of a barge-in: the positions (oldest first) of the items that
    // stay, the terminal ones; the buffer then holds only those.
    std::vector<std::size_t> reset();
    // Stop with a terminal item buffered: the positions of the terminal items
    // to forward, in order; the buffer is emptied.
    std::vector<std::size_t> drain_terminals();

    // Seconds to wait for an item before the next tick is due, or none when
    // the tick is due now.
    std::optional<double> wait_s(double now) const;
    // Begin a tick: the schedule moves on by one period, never lagging `now`
    // by more than kO2CatchupS.
    void tick(double now);

    // Whether this tick makes a start decision (not playing, buffer not empty).
    bool wants_start() const { return !playing_ && !buf_.empty(); }
    // The start decision; true when playing starts now.
    bool decide_start(double now, const ArrivalWindow& arr, const std::function<double()>& need1,
                      std::optional<double> r0, std::optional<double> steady);

    // Forwarding: whether the oldest item goes out in this tick.
    bool forwards() const { return playing_ && !buf_.empty() && !shown_; }
    // Takes the oldest item off, applying what it does to the state.
    ItemKind take_front();
    bool shown() const { return shown_; }
    // What the tick sends after forwarding.
    Fill fill() const;

private:
    void count(ItemKind k, int d);

    StartTiming timing_;
    double period_;
    double next_due_;
    std::deque<ItemKind> buf_;
    int64_t pictures_ = 0, terminals_ = 0, eos_frames_ = 0;
    bool playing_ = false;
    bool shown_ = false;
    bool have_last_ = false;
};

}  // namespace orvane::streaming
