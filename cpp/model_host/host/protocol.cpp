#include "model_host/host/protocol.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace orvane::model_host {

RequestKind classify(std::uint32_t word) {
    if (word == kFlushWord) return RequestKind::Flush;
    if (word == kResetWord) return RequestKind::Reset;
    if (word > kMaxSamples) return RequestKind::Desync;
    return RequestKind::Audio;
}

std::string ready_line(const std::optional<ColorDescriptor>& color) {
    // ordered_json keeps the keys in insertion order; dump with ensure_ascii
    // escapes anything outside ASCII, so the line is plain ASCII.
    nlohmann::ordered_json hello;
    hello["fps"] = kFps;
    hello["width"] = kFrameWidth;
    hello["height"] = kFrameHeight;
    hello["sample_rate"] = kSampleRate;
    if (color) {
        nlohmann::ordered_json c;
        c["kind"] = color->kind;
        c["sha256"] = color->sha256;
        hello["color"] = std::move(c);
    } else {
        hello["color"] = nullptr;
    }
    return "READY " + hello.dump(-1, ' ', true) + "\n";
}

std::string ready_log(const std::string& model_name) {
    return "ready " + std::to_string(kFrameWidth) + "x" + std::to_string(kFrameHeight) + " @" +
           std::to_string(kFps) + "fps  model=" + model_name;
}

std::string stats_log(double rtf, long long chunks, double chunk_wall_seconds) {
    // Chunks of cost-free models can finish within one tick of the clock: a
    // zero mean time reads as an infinite rate instead of a division fault.
    const double mean = chunk_wall_seconds / static_cast<double>(chunks > 1 ? chunks : 1);
    char buf[128];
    if (mean > 0.0) {
        std::snprintf(buf, sizeof buf, "rtf=%.3f chunks=%lld fps=%.1f", rtf, chunks,
                      kSteadyFrames / mean);
    } else {
        std::snprintf(buf, sizeof buf, "rtf=%.3f chunks=%lld fps=inf", rtf, chunks);
    }
    return buf;
}

std::string desync_log(std::uint32_t word) {
    return "bad step size " + std::to_string(word) + " \xE2\x80\x94 protocol desync";
}

std::uint32_t load_le_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le_i32(unsigned char* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

}  // namespace orvane::model_host
