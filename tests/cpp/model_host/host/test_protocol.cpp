/*
 * Fixes the host protocol's exact output and parsing: the READY line with and without a colour
 * descriptor, the split of a 32-bit little-endian request word into audio, desync, reset and
 * flush, and the text of each log line.
 */
#include <gtest/gtest.h>

#include "model_host/host/protocol.h"

using namespace orvane::model_host;

TEST(ReadyLine, ExactBytesAndLengths) {
    EXPECT_EQ(ready_line(std::nullopt),
              "READY {\"fps\":20,\"width\":416,\"height\":720,\"sample_rate\":16000,\"color\":null}\n");
    // With kind lut and a 64-character sha256 the line is 161 bytes. The longer kind gain_bias
    // adds 6 more, giving 167.
    EXPECT_EQ(ready_line(std::nullopt).size(), 75u);
    const std::string hex(64, 'a');
    EXPECT_EQ(ready_line(ColorDescriptor{"lut", hex}),
              "READY {\"fps\":20,\"width\":416,\"height\":720,\"sample_rate\":16000,"
              "\"color\":{\"kind\":\"lut\",\"sha256\":\"" + hex + "\"}}\n");
    EXPECT_EQ(ready_line(ColorDescriptor{"lut", hex}).size(), 161u);
    EXPECT_EQ(ready_line(ColorDescriptor{"gain_bias", hex}).size(), 167u);
    // Non-ASCII is escaped, so the line stays ASCII whatever it carries.
    EXPECT_EQ(ready_line(ColorDescriptor{"\xC3\xA9", hex}).find('\xC3'), std::string::npos);
}

TEST(RequestHeader, CommandsBeforeBound) {
    // Words up to 16,777,216 are audio sample counts. Anything above that, up to 0xFFFFFFFD, is a
    // desync, and the top two values are reset and flush.
    struct { std::uint32_t word; RequestKind kind; } cases[] = {
        {0, RequestKind::Audio},
        {1, RequestKind::Audio},
        {16'777'216, RequestKind::Audio},
        {16'777'217, RequestKind::Desync},
        {0xFFFFFFFDu, RequestKind::Desync},
        {0xFFFFFFFEu, RequestKind::Reset},
        {0xFFFFFFFFu, RequestKind::Flush},
    };
    for (auto& c : cases) EXPECT_EQ(classify(c.word), c.kind) << c.word;
    // Read low byte first, 01 00 00 01 gives 2^24 + 1, the first desync word. Storing -1 gives all
    // ones, the flush word.
    const unsigned char le[4] = {0x01, 0x00, 0x00, 0x01};
    EXPECT_EQ(load_le_u32(le), 16'777'217u);
    unsigned char out[4];
    store_le_i32(out, -1);
    EXPECT_EQ(load_le_u32(out), 0xFFFFFFFFu);
}

TEST(LogTexts, ReadyDesyncAndStats) {
    EXPECT_EQ(ready_log("combined_litert.tflite"), "ready 416x720 @20fps  model=combined_litert.tflite");
    EXPECT_EQ(desync_log(16'777'217), "bad step size 16777217 \xE2\x80\x94 protocol desync");
    // The rate prints with three decimals and fps with one. 40.0 equals 4 × 32 / 3.2.
    EXPECT_EQ(stats_log(0.5, 4, 3.2), "rtf=0.500 chunks=4 fps=40.0");
    // Chunks that took no measurable time must not fault the loop.
    EXPECT_EQ(stats_log(0.0, 3, 0.0), "rtf=0.000 chunks=3 fps=inf");
}
