/*
 * Decodes an audio file to mono 16-bit little-endian PCM at a given rate by running ffmpeg and
 * capturing its standard output.
 */
#include "local/ffmpeg_decode.h"

#include <sys/stat.h>

namespace orvane::local {

bool is_regular_file(const std::string& path) {
    // A path containing a NUL byte would be cut short by c_str, so it is refused.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

std::vector<std::string> ffmpeg_decode_argv(const std::string& path, int sample_rate) {
    // The "file:" prefix makes ffmpeg read the path as a local file even if its text looks like a
    // protocol name.
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "file:" + path,
            "-ar", std::to_string(sample_rate), "-ac", "1", "-f", "s16le", "-"};
}

ChildResult ffmpeg_decode(const std::string& path, int sample_rate) {
    return run_capture(ffmpeg_decode_argv(path, sample_rate));
}

}  // namespace orvane::local
