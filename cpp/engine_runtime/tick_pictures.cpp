/*
 * Maps model-host record indices and chunk numbers to tick spans, and queues one stream's pictures
 * per tick behind the audio fed so far. Callers report samples with fed(), append pictures with
 * put() in tick order, and drain them with front() and pop() while available() is positive.
 * pending_ holds one Picture per tick from cursor_ on, so end_tick() is cursor_ plus its length;
 * put() only extends that end and pop() only advances the cursor.
 */
#include "tick_pictures.h"

#include <stdexcept>
#include <string>

namespace orvane::engine_runtime {

namespace {
constexpr std::int64_t kFirstRecord = 3;  // the model host numbers a stream's records from 3
}

TickSpan host_record_ticks(std::int64_t index) {
    if (index < kFirstRecord)
        throw std::invalid_argument("frame record index " + std::to_string(index) + " is below " +
                                    std::to_string(kFirstRecord));
    // Record 3 gets {0, 4}, four ticks; record 4 gets the empty {4, 4}; record 7, say, gets {6,
    // 7}.
    if (index == kFirstRecord) return {0, kFirstRecord + 1};
    if (index == kFirstRecord + 1) return {kFirstRecord + 1, kFirstRecord + 1};
    return {index - 1, index};
}

std::int64_t host_chunk_end_tick(std::int64_t chunk) {
    constexpr std::int64_t kChunk0LastRecord = 24, kSteadyRecords = 32;
    if (chunk < 0) throw std::invalid_argument("chunk " + std::to_string(chunk) + " is below 0");
    // Chunk 1 ends with record 56, whose span is {55, 56}, so the result is 56.
    return host_record_ticks(kChunk0LastRecord + kSteadyRecords * chunk).end;
}

TickPictures::TickPictures(int samples_per_tick, int height, int width)
    : spt_(samples_per_tick), height_(height), width_(width) {
    if (spt_ <= 0) throw std::invalid_argument("samples per tick must be positive");
    if (height_ <= 0 || width_ <= 0) throw std::invalid_argument("picture size must be positive");
}

void TickPictures::reset() {
    fed_ = 0;
    cursor_ = 0;
    pending_.clear();
}

void TickPictures::fed(std::int64_t samples) {
    if (samples < 0) throw std::invalid_argument("a negative sample count");
    fed_ += samples;
}

// Rounds up: 2500 samples at 800 per tick give 3 + 1 = 4 ticks.
std::int64_t TickPictures::audio_ticks() const { return fed_ / spt_ + (fed_ % spt_ != 0); }

void TickPictures::put(TickSpan span, const Picture& pic) {
    if (span.first != end_tick() || span.end < span.first)
        throw std::logic_error("picture for ticks " + std::to_string(span.first) + " to " +
                               std::to_string(span.end) + " out of order: the next tick is " +
                               std::to_string(end_tick()));
    if (span.end > span.first && pic.rgb == nullptr) throw std::invalid_argument("a picture without pixels");
    for (std::int64_t t = span.first; t < span.end; ++t) pending_.push_back(pic);
}

std::int64_t TickPictures::available() const {
    // A tick counts only once both its picture and its audio have arrived.
    const std::int64_t last = std::min(end_tick(), audio_ticks());
    return last > cursor_ ? last - cursor_ : 0;
}

const Picture& TickPictures::front() const {
    if (available() <= 0) throw std::logic_error("no picture is ready");
    return pending_.front();
}

void TickPictures::pop() {
    if (available() <= 0) throw std::logic_error("no picture is ready");
    pending_.pop_front();
    ++cursor_;
}

}  // namespace orvane::engine_runtime
