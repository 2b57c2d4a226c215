/*
 * Checks SlidingPcm, a float sample buffer addressed by absolute offset: append adds samples at
 * fed(), discard_before drops everything below an offset and moves base(), and live_data() holds
 * the samples from base() up to fed(). The tests cover how capacity is first sized, then doubled,
 * compacted in place and shrunk. They also cover how discards clamp, how read checks its bounds,
 * appends whose source is the buffer itself or is strided, and the counters. Most inputs come from
 * ramp, so each value equals the offset it was appended at and expect_offsets_hold can check any
 * state.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "model_host/chain/pcm_buffer.h"

using orvane::model_host::SlidingPcm;

namespace {

// Gives values from, from + 1, and so on, so ramp(25600, 51200) continues a ramp whose first
// 51,200 values were already appended.
std::vector<float> ramp(size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The value at every absolute offset still held must be the one appended there.
void expect_offsets_hold(const SlidingPcm& b) {
    for (size_t i = 0; i < b.live_size(); ++i) {
        // The cast to float is exact here because no test goes past 204,800 samples, far below
        // 2^24, where floats start to skip integers.
        ASSERT_EQ(b.live_data()[i], static_cast<float>(b.base() + static_cast<std::int64_t>(i)));
    }
}

}  // namespace

TEST(SlidingPcm, RefusesNonPositiveCapacity) {
    for (std::int64_t c : {0, -1}) {
        try {
            SlidingPcm b(c);
            FAIL() << c;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "positive capacity required");
        }
    }
}

TEST(SlidingPcm, WorkedSizes) {
    struct Case { size_t first; size_t capacity; };
    // A first append of 25,600 samples gets twice its size, 51,200, while 60,000 gets exactly
    // 60,000; each takes a single allocation.
    for (auto c : {Case{25600, 51200}, Case{60000, 60000}}) {
        SlidingPcm b;
        auto v = ramp(c.first);
        b.append(v.data(), v.size());
        EXPECT_EQ(b.capacity(), c.capacity) << c.first;
        EXPECT_EQ(b.counters().allocations, 1);
    }
}

TEST(SlidingPcm, CompactsInPlaceWhenFrontAndBackFit) {
    SlidingPcm b;
    auto v = ramp(51200);
    b.append(v.data(), 51200);
    // This leaves 25,600 samples live in the back half. The next 25,600 fit only if those move to
    // the front, which the moved-sample counter and a start() of 0 confirm, with no second
    // allocation.
    b.discard_before(25600);
    auto w = ramp(25600, 51200);
    b.append(w.data(), w.size());
    EXPECT_EQ(b.capacity(), 51200u);
    EXPECT_EQ(b.counters().allocations, 1);
    EXPECT_EQ(b.counters().retained_samples_moved, 25600);
    EXPECT_EQ(b.start(), 0u);
    expect_offsets_hold(b);
}

TEST(SlidingPcm, GrowsByDoublingAndShrinksAtAQuarter) {
    SlidingPcm b;
    auto v = ramp(51201);
    b.append(v.data(), 51200);
    // One sample past a full 51,200 doubles the capacity to 102,400.
    b.append(v.data() + 51200, 1);
    EXPECT_EQ(b.capacity(), 102400u);

    SlidingPcm s;
    auto big = ramp(204800);
    s.append(big.data(), big.size());
    ASSERT_EQ(s.capacity(), 204800u);
    s.discard_before(204800 - 51201);  // 51,201 live: more than a quarter
    EXPECT_EQ(s.capacity(), 204800u);
    // 40,000 live samples is at most a quarter of 204,800, so the buffer shrinks to 80,000, twice
    // the live count, while the peak stays at 204,800 floats of 4 bytes each.
    s.discard_before(204800 - 40000);
    EXPECT_EQ(s.capacity(), 80000u);
    EXPECT_EQ(s.counters().peak_backing_bytes, 4 * 204800);
    expect_offsets_hold(s);
}

TEST(SlidingPcm, BlocksOf800KeepOffsetsAndCapacity) {
    SlidingPcm b;
    auto v = ramp(100000);
    // This makes 125 blocks of 800. Nothing is discarded, so base stays 0, and 100,000 samples
    // need one doubling from 51,200.
    for (size_t i = 0; i < v.size(); i += 800) b.append(v.data() + i, 800);
    EXPECT_EQ(b.fed(), 100000);
    EXPECT_EQ(b.base(), 0);
    EXPECT_EQ(b.capacity(), 102400u);
    expect_offsets_hold(b);
}

TEST(SlidingPcm, DiscardClampsAndOffsetsContinue) {
    SlidingPcm b;
    b.discard_before(0);
    EXPECT_EQ(b.counters().allocations, 0);
    auto v = ramp(1000);
    b.append(v.data(), v.size());
    // An offset past fed() clamps to it: all 1,000 samples go, base becomes 1,000, and the next
    // sample appended sits at offset 1,000.
    b.discard_before(1000000000);
    EXPECT_EQ(b.live_size(), 0u);
    EXPECT_EQ(b.base(), 1000);
    float next = 1000.0f;
    b.append(&next, 1);
    float got = -1;
    b.read(1000, 1, &got);
    EXPECT_EQ(got, 1000.0f);
    // Reads must lie within [base, fed). Offset 999 is below base, and two samples from 1,000
    // would end at 1,002 when only 1,001 have been fed.
    EXPECT_THROW(b.read(999, 1, &got), std::out_of_range);
    EXPECT_THROW(b.read(1000, 2, &got), std::out_of_range);
}

TEST(SlidingPcm, RefusedDiscardChangesNothing) {
    SlidingPcm b;
    auto v = ramp(10);
    b.append(v.data(), v.size());
    try {
        b.discard_before(-1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "nonnegative absolute sample offset required");
    }
    EXPECT_EQ(b.base(), 0);
    EXPECT_EQ(b.live_size(), 10u);
}

TEST(SlidingPcm, AppendingItsOwnLiveSamplesSnapshotsThem) {
    // Full buffer: the self-append must reallocate, freeing the source.
    SlidingPcm b(16);
    auto v = ramp(16);
    b.append(v.data(), v.size());
    // The source is the buffer's own storage, which the reallocation frees; the counter shows that
    // all 16 samples were copied aside first, and input_samples_copied counts both appends.
    b.append(b.live_data(), b.live_size());
    ASSERT_EQ(b.live_size(), 32u);
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(b.live_data()[i], static_cast<float>(i % 16));
    EXPECT_EQ(b.counters().aliased_samples_snapshotted, 16);
    EXPECT_EQ(b.counters().input_samples_copied, 32);

    // Compaction case: source region overlaps the destination of the move.
    SlidingPcm c(16);
    c.append(v.data(), v.size());
    c.discard_before(8);
    c.append(c.live_data(), 8);
    // The live offsets 8..15 come first and then their copies, so the values run 8..15 twice.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(c.live_data()[i], static_cast<float>(8 + i % 8));
}

TEST(SlidingPcm, StridedAppend) {
    SlidingPcm b;
    auto v = ramp(10);
    b.append(v.data() + 9, 5, -2);  // 9, 7, 5, 3, 1
    ASSERT_EQ(b.live_size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b.live_data()[i], 9.0f - 2.0f * i);
}

TEST(SlidingPcm, CountersOfANewBufferAreZero) {
    SlidingPcm b;
    auto c = b.counters();
    EXPECT_EQ(c.live_samples + c.backing_bytes + c.peak_backing_bytes + c.input_samples_copied +
                  c.retained_samples_moved + c.aliased_samples_snapshotted + c.allocations + c.absolute_base +
                  c.absolute_fed,
              0);
}
