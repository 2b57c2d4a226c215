#pragma once
// The audio of one utterance at 16 kHz as float samples, grown piece by piece.
//
// Storage grows geometrically, so an utterance appended in any number of
// pieces costs copies in proportion to its length, not to its length times
// the number of pieces. Readers take views of the first size() samples that
// share the storage block: a view keeps its block alive and never changes,
// because appending and padding only write behind every view taken so far and
// clear() starts a new block instead of reusing the old one.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane::streaming {

class PcmBuffer {
public:
    // int16 samples appended, each divided by `full_scale`.
    void append_i16(const int16_t* in, std::size_t n, float full_scale);
    // Zeros appended up to `n` samples; a buffer already that long is left alone.
    void pad_to(std::size_t n);
    // Empty again; views taken before keep the old samples.
    void clear();

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    const float* data() const { return block_.get(); }
    // The block that data() points into, for views that must outlive this buffer's use of it.
    const std::shared_ptr<float[]>& block() const { return block_; }

private:
    // Room for `n` samples in all, moving to a larger block when there is none.
    float* reserve(std::size_t n);

    std::shared_ptr<float[]> block_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace orvane::streaming
