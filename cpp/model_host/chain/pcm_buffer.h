#pragma once
// Store of fed mono float PCM, addressed by absolute sample offsets: offset 0
// is the first sample ever appended, and an offset keeps naming the same
// sample however often the backing array is compacted or replaced.  Samples
// before `base()` have been discarded and can never be read again.
//
// The backing array is shared (std::shared_ptr) so that a view handed out
// through `storage()` keeps the array it points into alive even after the
// buffer has moved on to a new one; the view's contents are only meaningful
// until the next append or discard.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvane::model_host {

struct PcmCounters {
    std::int64_t live_samples = 0;
    std::int64_t backing_bytes = 0;
    std::int64_t peak_backing_bytes = 0;
    std::int64_t input_samples_copied = 0;
    std::int64_t retained_samples_moved = 0;
    std::int64_t aliased_samples_snapshotted = 0;
    std::int64_t allocations = 0;
    std::int64_t absolute_base = 0;
    std::int64_t absolute_fed = 0;
};

class SlidingPcm {
public:
    static constexpr std::int64_t kDefaultMinimumCapacity = 51200;

    // Throws std::invalid_argument("positive capacity required") when <= 0.
    explicit SlidingPcm(std::int64_t minimum_capacity = kDefaultMinimumCapacity);

    // Appends n samples read at data[0], data[stride], ... (stride in
    // elements, may be negative).  The input may point into this buffer's own
    // storage (e.g. its live samples): it is then snapshotted first.
    void append(const float* data, std::size_t n, std::ptrdiff_t stride = 1);

    // Drops the live samples before an absolute offset (clamped to the live
    // region), then shrinks the backing array when it is at most a quarter
    // full.  Throws std::invalid_argument("nonnegative absolute sample offset
    // required") for a negative offset, before any change.
    void discard_before(std::int64_t absolute_sample);

    // Copies the samples at absolute offsets [from, from + n) to dst.
    // Throws std::out_of_range when any of them was discarded or not fed yet.
    void read(std::int64_t from, std::size_t n, float* dst) const;

    const float* live_data() const { return storage_.get() + start_; }
    std::size_t live_size() const { return end_ - start_; }
    std::int64_t base() const { return base_; }
    std::int64_t fed() const { return fed_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    std::int64_t minimum_capacity() const { return minimum_capacity_; }
    const std::shared_ptr<float[]>& storage() const { return storage_; }
    PcmCounters counters() const;

    // Moves the live samples into a new backing array of `capacity` samples.
    void allocate(std::size_t capacity);

private:
    std::int64_t minimum_capacity_;
    std::shared_ptr<float[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::int64_t base_ = 0;
    std::int64_t fed_ = 0;
    std::int64_t appended_ = 0;
    std::int64_t moved_ = 0;
    std::int64_t allocations_ = 0;
    std::int64_t aliased_ = 0;
    std::size_t peak_capacity_ = 0;
    std::vector<float> snapshot_;  // reused for inputs that overlap the storage
};

}  // namespace orvane::model_host
