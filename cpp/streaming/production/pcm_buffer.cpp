/*
 * Holds one utterance's float audio in a doubling shared block, converting int16 input on append.
 */
#include "streaming/production/pcm_buffer.h"

#include <algorithm>
#include <cstring>

#include "streaming/production/ticks.h"

namespace orvane::streaming {

namespace {
// A first block of a second of audio; small utterances never grow.
constexpr std::size_t kFirstBlock = kSampleRateHz;
}  // namespace

float* PcmBuffer::reserve(std::size_t n) {
    if (n > capacity_) {
        // The first growth takes at least 16000 samples, then capacity doubles: needing 16001 of
        // 16000 gives 32000.
        const std::size_t cap = std::max({n, capacity_ * 2, kFirstBlock});
        std::shared_ptr<float[]> grown(new float[cap]);
        // Only the filled samples move; views still holding the old block keep it alive.
        if (size_) std::memcpy(grown.get(), block_.get(), size_ * sizeof(float));
        block_ = std::move(grown);
        capacity_ = cap;
    }
    return block_.get();
}

void PcmBuffer::append_i16(const int16_t* in, std::size_t n, float full_scale) {
    if (n == 0) return;
    float* out = reserve(size_ + n) + size_;
    i16_to_f32(in, static_cast<int64_t>(n), full_scale, out);
    size_ += n;
}

void PcmBuffer::pad_to(std::size_t n) {
    if (n <= size_) return;
    float* out = reserve(n);
    std::fill(out + size_, out + n, 0.0f);
    size_ = n;
}

void PcmBuffer::clear() {
    // Dropping the block instead of zeroing it leaves earlier views untouched.
    block_.reset();
    size_ = 0;
    capacity_ = 0;
}

}  // namespace orvane::streaming
