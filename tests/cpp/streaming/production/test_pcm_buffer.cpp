/*
 * Checks PcmBuffer, which divides int16 samples by a scale, appends the floats in order, zero-pads
 * and clears. Samples live in a shared float block read through block(), data(), size() and
 * capacity(). Whoever holds an earlier block keeps reading the samples it covered after the buffer
 * grows or is cleared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "streaming/production/pcm_buffer.h"

using namespace orvane::streaming;

TEST(PcmBuffer, AppendsScaledSamplesInOrder) {
    PcmBuffer b;
    EXPECT_EQ(b.size(), 0u);
    const std::int16_t a[] = {0, 32767, -32767}, c[] = {16384};
    // Each sample is divided by the scale, so 32767 gives 1 and -32767 gives -1.
    b.append_i16(a, 3, 32767.0f);
    b.append_i16(c, 1, 32767.0f);
    b.append_i16(c, 0, 32767.0f);  // nothing
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b.data()[0], 0.0f);
    EXPECT_EQ(b.data()[1], 1.0f);
    EXPECT_EQ(b.data()[2], -1.0f);
    EXPECT_EQ(b.data()[3], 16384.0f / 32767.0f);
}

TEST(PcmBuffer, GrowsGeometricallyAndKeepsOldBlocksForTheirViews) {
    PcmBuffer b;
    std::vector<std::int16_t> piece(320);
    std::set<std::size_t> capacities;
    std::vector<std::pair<std::shared_ptr<float[]>, std::size_t>> views;
    for (int i = 0; i < 3000; ++i) {  // a minute in 20 ms pieces
        for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<std::int16_t>((i * 7 + k) % 2000);
        b.append_i16(piece.data(), piece.size(), 1.0f);
        capacities.insert(b.capacity());
        // Every 100th piece keeps the block and size at that moment, giving 30 views of older
        // blocks to check at the end.
        if (i % 100 == 0) views.emplace_back(b.block(), b.size());
    }
    EXPECT_EQ(b.size(), 3000u * 320u);
    // Growing by one 320-sample piece per append would record 3000 capacities, so the bound holds
    // only for geometric growth.
    EXPECT_LE(capacities.size(), 10u);  // 16000 doubling to 960000: 7 sizes
    for (const auto& [block, n] : views) {
        // Every sample a view covers still holds what was appended there.
        for (std::size_t j = 0; j < n; j += 97) {
            // Pieces are 320 samples, so j = 641 is piece 2, position 1, holding (2 × 7 + 1) %
            // 2000 = 15.
            const std::size_t i = j / 320, k = j % 320;
            ASSERT_EQ(block[j], static_cast<float>((i * 7 + k) % 2000)) << j;
        }
    }
}

TEST(PcmBuffer, PadsWithZerosAndClearsToANewBlock) {
    PcmBuffer b;
    const std::int16_t a[] = {5, 6};
    b.append_i16(a, 2, 1.0f);
    b.pad_to(1);  // never shortens
    EXPECT_EQ(b.size(), 2u);
    b.pad_to(5);
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b.data()[1], 6.0f);
    EXPECT_EQ(b.data()[4], 0.0f);
    auto old = b.block();
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    // Clear drops the block instead of zeroing it, so the next append allocates a new one and
    // old[0] still reads 5.
    EXPECT_EQ(b.capacity(), 0u);
    b.append_i16(a, 1, 1.0f);
    EXPECT_NE(b.block().get(), old.get());
    EXPECT_EQ(old[0], 5.0f);  // the old samples stay for whoever holds them
}
