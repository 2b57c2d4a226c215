/*
 * Tests how host records map onto display ticks, and TickPictures, which stores pictures over tick
 * spans and hands out only ticks the fed audio reaches. Callers put spans in strict tick order,
 * report arriving samples with fed, and call front and pop only while available is positive. reset
 * clears the cursor, end tick and fed count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine_runtime/tick_pictures.h"

using namespace orvane::engine_runtime;

namespace {

// A picture whose pixels all hold `tag`, so a test can tell pictures apart.
struct Pixels {
    // Inner buffers keep their memory when the outer vector grows, so pointers from earlier make
    // calls stay valid for the whole test.
    std::vector<std::vector<std::uint8_t>> store;
    Picture make(std::uint8_t tag, std::size_t bytes = 12) {
        store.emplace_back(bytes, tag);
        return {store.back().data(), nullptr};
    }
};

TEST(HostRecordTicks, EveryTickShowsTheFrameOfItsOwnAudio) {
    // Record 3 (frame 3) stands in for the three frames without an image.
    EXPECT_EQ(host_record_ticks(3).first, 0);
    EXPECT_EQ(host_record_ticks(3).end, 4);
    // Record 4 repeats frame 3: shown on no tick.
    EXPECT_EQ(host_record_ticks(4).first, 4);
    EXPECT_EQ(host_record_ticks(4).end, 4);
    // From record 5 on, each record i covers just the tick span [i-1, i).
    for (std::int64_t i : {5, 24, 25, 56, 57, 1000}) {
        EXPECT_EQ(host_record_ticks(i).first, i - 1) << i;
        EXPECT_EQ(host_record_ticks(i).end, i) << i;
    }
    EXPECT_THROW(host_record_ticks(2), std::invalid_argument);
    EXPECT_THROW(host_record_ticks(-1), std::invalid_argument);
}

TEST(HostRecordTicks, ChunksEndWhereTheirLastRecordEnds) {
    // Chunk 0: records 3 to 24 (frames 3 to 23); chunk 1: 25 to 56; chunk 2: 57 to 88.
    EXPECT_EQ(host_chunk_end_tick(0), 24);
    EXPECT_EQ(host_chunk_end_tick(1), 56);
    EXPECT_EQ(host_chunk_end_tick(2), 88);
    EXPECT_THROW(host_chunk_end_tick(-1), std::invalid_argument);
}

TEST(TickPictures, AHostChunkFillsTheTicksInOrder) {
    // The host's first chunk: records 3 to 24 after 25,600 samples (32 ticks).
    TickPictures tp(800, 2, 2);
    Pixels px;
    tp.fed(25600);
    // Only the 24 stored ticks are available though the audio reaches further. Record 3 fills four
    // ticks, record 4 none, and 5 to 24 one each.
    for (std::int64_t i = 3; i <= 24; ++i) tp.put(host_record_ticks(i), px.make(std::uint8_t(i)));
    EXPECT_EQ(tp.end_tick(), 24);
    EXPECT_EQ(tp.available(), 24);
    std::vector<int> shown;
    while (tp.available() > 0) {
        shown.push_back(tp.front().rgb[0]);
        tp.pop();
    }
    std::vector<int> want = {3, 3, 3, 3};
    for (int i = 5; i <= 24; ++i) want.push_back(i);
    EXPECT_EQ(shown, want);
    EXPECT_EQ(tp.cursor(), 24);
}

TEST(TickPictures, OnlyTicksThatTheAudioReachesAreHandedOut) {
    Pixels px;
    struct Case {
        std::int64_t fed, pictures, expect;
    };
    // available is the smaller of the stored ticks and the fed samples rounded up to whole ticks.
    // So 799 and 800 samples reach 1 tick, 801 reach 2, and 0 reach none.
    for (const Case& c : {Case{0, 10, 0}, Case{1, 10, 1}, Case{799, 10, 1}, Case{800, 10, 1}, Case{801, 10, 2},
                          Case{8000, 10, 10}, Case{80000, 10, 10}, Case{80000, 0, 0}}) {
        TickPictures tp(800, 2, 2);
        tp.fed(c.fed);
        for (std::int64_t t = 0; t < c.pictures; ++t) tp.put({t, t + 1}, px.make(1));
        EXPECT_EQ(tp.available(), c.expect) << c.fed << " " << c.pictures;
    }
}

TEST(TickPictures, PicturesPastTheAudioWaitForIt) {
    // A flush renders whole chunks past the speech: those wait until audio of
    // their ticks comes, or the stream is reset.
    TickPictures tp(800, 2, 2);
    Pixels px;
    // Two ticks are popped, so the third picture waits. The later 800 samples make 1800, which
    // reaches a third tick showing tag 2.
    tp.fed(1000);  // two ticks
    for (std::int64_t t = 0; t < 5; ++t) tp.put({t, t + 1}, px.make(std::uint8_t(t)));
    tp.pop();
    tp.pop();
    EXPECT_EQ(tp.available(), 0);
    EXPECT_THROW(tp.front(), std::logic_error);
    EXPECT_THROW(tp.pop(), std::logic_error);
    tp.fed(800);
    ASSERT_EQ(tp.available(), 1);
    EXPECT_EQ(tp.front().rgb[0], 2);
    tp.reset();
    EXPECT_EQ(tp.cursor(), 0);
    EXPECT_EQ(tp.end_tick(), 0);
    EXPECT_EQ(tp.fed_samples(), 0);
    EXPECT_EQ(tp.available(), 0);
}

TEST(TickPictures, PicturesOutOfTickOrderAreRefused) {
    TickPictures tp(640, 2, 2);
    Pixels px;
    // After {0, 2} the next span must begin at tick 2 and not end before it. A non-empty span
    // needs a picture with pixels.
    tp.put({0, 2}, px.make(1));
    EXPECT_THROW(tp.put({3, 4}, px.make(2)), std::logic_error);  // a gap
    EXPECT_THROW(tp.put({1, 2}, px.make(2)), std::logic_error);  // again
    EXPECT_THROW(tp.put({2, 1}, px.make(2)), std::logic_error);  // backwards
    EXPECT_THROW(tp.put({2, 3}, Picture{}), std::invalid_argument);
    tp.put({2, 2}, Picture{});  // an empty span stores nothing
    EXPECT_EQ(tp.end_tick(), 2);
    EXPECT_THROW(tp.fed(-1), std::invalid_argument);
}

TEST(TickPictures, OwnersLiveUntilTheirLastTickLeaves) {
    TickPictures tp(800, 2, 2);
    std::vector<std::uint8_t> bytes(12, 7);
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    // The span covers ticks 0 to 3. 2400 samples reach all three ticks, and the owner outlives the
    // test's reference until the third pop.
    tp.put({0, 3}, Picture{bytes.data(), std::shared_ptr<const void>(owner)});
    owner.reset();
    tp.fed(2400);
    tp.pop();
    tp.pop();
    EXPECT_FALSE(watch.expired());
    tp.pop();
    EXPECT_TRUE(watch.expired());
}

TEST(TickPictures, BadSizesAreRefused) {
    EXPECT_THROW(TickPictures(0, 2, 2), std::invalid_argument);
    EXPECT_THROW(TickPictures(800, 0, 2), std::invalid_argument);
    EXPECT_THROW(TickPictures(800, 2, -1), std::invalid_argument);
}

}  // namespace
