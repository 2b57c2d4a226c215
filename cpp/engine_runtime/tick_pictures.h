#pragma once
// One stream's pictures, one per tick of audio, handed out in tick order.
//
// Engines that render in chunks deliver pictures in bursts and, at the end of
// an utterance, past the audio they were given. The stream keeps what has
// come, hands out only pictures of ticks that the audio fed so far reaches,
// and keeps one cursor for every way a picture leaves it.
#include <cstdint>
#include <deque>
#include <memory>

namespace orvane::engine_runtime {

// An RGB picture (height x width x 3, row-major) and what keeps its bytes alive.
struct Picture {
    const std::uint8_t* rgb = nullptr;
    std::shared_ptr<const void> owner;
};

// The ticks [first, end) that one picture is shown on.
struct TickSpan {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// Ticks of a model-host frame record. Frame f stands for the audio samples
// [800 f, 800 f + 800) and record index i >= 5 carries the image of frame
// i - 1; frames 0 to 2 have no image, and records 3 and 4 both carry frame 3.
// So record 3 is shown on ticks 0 to 3 (the first image stands in for the
// three before it), record 4 on none, and record i >= 5 on tick i - 1: every
// tick shows the image made from its own audio. Indices below 3 are refused.
TickSpan host_record_ticks(std::int64_t index);

// One past the last tick with a picture once the model host has rendered its
// chunks 0 to `chunk`: its first chunk holds records 3 to 24, every later one
// 32 more, so chunk k ends with record 32 k + 24. Chunks below 0 are refused.
std::int64_t host_chunk_end_tick(std::int64_t chunk);

class TickPictures {
public:
    TickPictures(int samples_per_tick, int height, int width);

    int samples_per_tick() const { return spt_; }
    int height() const { return height_; }
    int width() const { return width_; }
    std::size_t picture_bytes() const { return std::size_t(height_) * std::size_t(width_) * 3; }

    // A new stream: no audio, no pictures, the cursor at tick 0.
    void reset();

    // The engine was given `samples` more samples of the stream's audio.
    void fed(std::int64_t samples);
    std::int64_t fed_samples() const { return fed_; }
    // Ticks that the audio fed so far reaches, a last partial tick included.
    std::int64_t audio_ticks() const;

    // `pic` is shown on the ticks of `span`, which must start where the
    // pictures so far end (an empty span is allowed and stores nothing).
    void put(TickSpan span, const Picture& pic);
    // One past the last tick that has a picture.
    std::int64_t end_tick() const { return cursor_ + std::int64_t(pending_.size()); }

    // The next tick to hand out.
    std::int64_t cursor() const { return cursor_; }
    // Pictures from the cursor on whose ticks have audio.
    std::int64_t available() const;
    // The picture of the cursor's tick; requires available() > 0.
    const Picture& front() const;
    // Moves the cursor one tick on, dropping its picture.
    void pop();

private:
    int spt_, height_, width_;
    std::int64_t fed_ = 0;
    std::int64_t cursor_ = 0;
    std::deque<Picture> pending_;  // pictures of ticks cursor_, cursor_ + 1, ...
};

}  // namespace orvane::engine_runtime
