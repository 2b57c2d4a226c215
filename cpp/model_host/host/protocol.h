#pragma once
// The bytes that cross the model host's standard streams: the READY line,
// request headers, frame records and the end marker, plus the texts of the
// host's own log lines about them.
#include <cstdint>
#include <optional>
#include <string>

#include "model_host/chain/constants.h"

namespace orvane::model_host {

inline constexpr int kFps = FPS;
inline constexpr int kFrameWidth = FW;
inline constexpr int kFrameHeight = FH;
inline constexpr int kSampleRate = SR;
inline constexpr int kSteadyFrames = STEADY_PX;  // frames in every chunk after a stream's first

inline constexpr std::size_t kFrameBytes = FRAME_BYTES;  // 898,560
inline constexpr std::size_t kRecordBytes = 4 + kFrameBytes;

inline constexpr std::uint32_t kFlushWord = 0xFFFFFFFFu;
inline constexpr std::uint32_t kResetWord = 0xFFFFFFFEu;
inline constexpr std::uint32_t kMaxSamples = 16'777'216u;  // 64 MiB of float32 per request
inline constexpr std::int32_t kEndMarker = -1;

enum class RequestKind { Flush, Reset, Audio, Desync };

// Commands are recognised before the bound, so neither counts as a desync.
RequestKind classify(std::uint32_t word);

struct ColorDescriptor {
    std::string kind;    // "lut" or "gain_bias"
    std::string sha256;  // 64 lowercase hex digits
};

// "READY " + compact JSON (ASCII only, keys in a fixed order) + "\n".
std::string ready_line(const std::optional<ColorDescriptor>& color);

// Log texts (without the log prefix).
std::string ready_log(const std::string& model_name);
std::string stats_log(double rtf, long long chunks, double chunk_wall_seconds);
std::string desync_log(std::uint32_t word);
inline constexpr const char* kStdinClosedLog = "stdin closed \xE2\x80\x94 exiting";

std::uint32_t load_le_u32(const unsigned char* p);
void store_le_i32(unsigned char* p, std::int32_t v);

}  // namespace orvane::model_host
