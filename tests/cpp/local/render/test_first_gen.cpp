/*
 * Checks reverse_channels, which copies a picture into a contiguous output while reversing the
 * channel order of each pixel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "local/render/first_gen.h"

using namespace orvane::local;

TEST(ReverseChannels, BgrToRgbContiguous) {
    // 1 x 2 picture: (B,G,R) = (10,20,30), (1,2,3)
    const unsigned char src[] = {10, 20, 30, 1, 2, 3};
    unsigned char dst[6];
    // Arguments here are height 1, width 2, three channels, a row stride of 6 bytes, a pixel
    // stride of 3, a channel stride of 1 and one-byte elements.
    reverse_channels(src, 1, 2, 3, 6, 3, 1, 1, dst);
    EXPECT_EQ(std::vector<unsigned char>(dst, dst + 6), (std::vector<unsigned char>{30, 20, 10, 3, 2, 1}));
}

TEST(ReverseChannels, StridedSourceAndWideElements) {
    // 2 x 1 picture stored upside down (negative row stride), uint16 elements.
    const uint16_t src[] = {7, 8, 9, 1000, 2000, 3000};
    uint16_t dst[6];
    const auto* base = reinterpret_cast<const unsigned char*>(src + 3);
    // Traced: rows step -6 bytes from src + 3. Row 0 reads 1000,2000,3000 and row 1 reads 7,8,9,
    // each written reversed.
    reverse_channels(base, 2, 1, 3, -6, 6, 2, 2, reinterpret_cast<unsigned char*>(dst));
    EXPECT_EQ(std::vector<uint16_t>(dst, dst + 6), (std::vector<uint16_t>{3000, 2000, 1000, 9, 8, 7}));
}
