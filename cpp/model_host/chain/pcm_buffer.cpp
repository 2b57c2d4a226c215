/*
 * SlidingPcm keeps a stream's audio in one buffer whose live region [start_, end_) holds the
 * absolute sample positions [base_, fed_). append adds at end_, compacting or growing the buffer
 * when there is no room; discard_before advances start_ and base_ together and shrinks the buffer
 * once it is mostly empty. read copies samples by absolute position, and the counters report
 * copies, moves and allocations.
 */
#include "model_host/chain/pcm_buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane::model_host {

SlidingPcm::SlidingPcm(std::int64_t minimum_capacity) : minimum_capacity_(minimum_capacity) {
    if (minimum_capacity <= 0) throw std::invalid_argument("positive capacity required");
}

void SlidingPcm::allocate(std::size_t capacity) {
    const std::size_t live = live_size();
    if (capacity < live) throw std::length_error("capacity below the live sample count");
    // Uninitialised on purpose: everything outside [start, end) is garbage.
    std::shared_ptr<float[]> fresh(new float[capacity]);
    if (live != 0) std::memcpy(fresh.get(), storage_.get() + start_, live * sizeof(float));
    // Copying the live samples into the new buffer counts as moved samples.
    moved_ += static_cast<std::int64_t>(live);
    storage_ = std::move(fresh);
    capacity_ = capacity;
    start_ = 0;
    end_ = live;
    allocations_ += 1;
    peak_capacity_ = std::max(peak_capacity_, capacity);
}

void SlidingPcm::append(const float* data, std::size_t n, std::ptrdiff_t stride) {
    if (n == 0) return;
    // A view of our own samples would be overwritten by the compaction or
    // freed by the reallocation below, so take a private copy first.  The
    // test looks at address ranges only and may see overlap where none is.
    const float* first = data;
    const float* last = data + static_cast<std::ptrdiff_t>(n - 1) * stride;
    // With a negative stride the last element lies below the first, so the bounds are swapped
    // before the overlap test.
    if (first > last) std::swap(first, last);
    const float* s_lo = storage_.get();
    const float* s_hi = s_lo + capacity_;
    bool copied = false;
    // The test covers the whole allocation, not only the live region, since compaction and
    // reallocation touch any part of it.
    if (capacity_ != 0 && first < s_hi && last + 1 > s_lo) {
        snapshot_.resize(n);
        for (std::size_t i = 0; i < n; ++i) snapshot_[i] = data[static_cast<std::ptrdiff_t>(i) * stride];
        data = snapshot_.data();
        stride = 1;
        copied = true;
    }
    const std::size_t live = live_size();
    // No room after end_: compact to the front when the buffer can hold live + n, otherwise grow.
    if (capacity_ - end_ < n) {
        if (capacity_ >= live + n) {
            std::memmove(storage_.get(), storage_.get() + start_, live * sizeof(float));
            moved_ += static_cast<std::int64_t>(live);
            start_ = 0;
            end_ = live;
        } else {
            // Growth at least doubles the capacity; e.g. capacity 1000, live 900, n 300 gives
            // max(1200, 2000, minimum).
            allocate(std::max({live + n, 2 * capacity_, static_cast<std::size_t>(minimum_capacity_)}));
        }
    }
    float* dst = storage_.get() + end_;
    if (stride == 1) {
        std::memcpy(dst, data, n * sizeof(float));
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = data[static_cast<std::ptrdiff_t>(i) * stride];
    }
    if (copied) {
        aliased_ += static_cast<std::int64_t>(n);
        // Do not keep a large one-off copy alive for the rest of the stream.
        if (snapshot_.capacity() > static_cast<std::size_t>(minimum_capacity_)) std::vector<float>().swap(snapshot_);
    }
    end_ += n;
    fed_ += static_cast<std::int64_t>(n);
    appended_ += static_cast<std::int64_t>(n);
}

void SlidingPcm::discard_before(std::int64_t absolute_sample) {
    if (absolute_sample < 0) throw std::invalid_argument("nonnegative absolute sample offset required");
    const std::int64_t live = static_cast<std::int64_t>(live_size());
    // Positions before base_ are already gone and positions past fed_ cannot be dropped, so the
    // drop is clamped to [0, live].
    const std::int64_t drop = std::clamp<std::int64_t>(absolute_sample - base_, 0, live);
    start_ += static_cast<std::size_t>(drop);
    base_ += drop;
    const std::size_t now_live = live_size();
    // Shrinking at a quarter full to twice the live size leaves half the new buffer free; e.g.
    // capacity 4096 with 800 live, above the minimum, becomes max(minimum, 1600).
    if (capacity_ > static_cast<std::size_t>(minimum_capacity_) && now_live <= capacity_ / 4) {
        allocate(std::max(static_cast<std::size_t>(minimum_capacity_), 2 * now_live));
    }
}

void SlidingPcm::read(std::int64_t from, std::size_t n, float* dst) const {
    if (n == 0) return;
    // from and n are absolute positions; the whole range must lie within [base_, fed_).
    if (from < base_ || from + static_cast<std::int64_t>(n) > fed_) {
        throw std::out_of_range("samples outside the live region requested");
    }
    std::memcpy(dst, live_data() + (from - base_), n * sizeof(float));
}

PcmCounters SlidingPcm::counters() const {
    PcmCounters c;
    c.live_samples = static_cast<std::int64_t>(live_size());
    // The byte counts are four bytes per float sample.
    c.backing_bytes = 4 * static_cast<std::int64_t>(capacity_);
    c.peak_backing_bytes = 4 * static_cast<std::int64_t>(peak_capacity_);
    c.input_samples_copied = appended_;
    c.retained_samples_moved = moved_;
    c.aliased_samples_snapshotted = aliased_;
    c.allocations = allocations_;
    c.absolute_base = base_;
    c.absolute_fed = fed_;
    return c;
}

}  // namespace orvane::model_host
