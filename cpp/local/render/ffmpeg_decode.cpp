/*
 * Builds and runs the ffmpeg command that decodes one audio file to raw mono signed 16-bit
 * little-endian PCM at the given rate, with run_capture collecting it.
 */
#include "local/render/ffmpeg_decode.h"

#include "common/paths.h"

namespace orvane::local {

bool is_regular_file(const std::string& path) {
    return path.find('\0') == std::string::npos && is_file(path);
}

std::vector<std::string> ffmpeg_decode_argv(const std::string& path, int sample_rate) {
    // "-nostdin" stops ffmpeg from reading the terminal, and the final "-" sends the PCM to
    // standard output.
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + path,
            "-ar", std::to_string(sample_rate), "-ac", "1", "-f", "s16le", "-"};
}

ChildResult ffmpeg_decode(const std::string& path, int sample_rate) {
    return run_capture(ffmpeg_decode_argv(path, sample_rate));
}

}  // namespace orvane::local
