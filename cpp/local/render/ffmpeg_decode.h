#pragma once
// Decoding an audio file with the `ffmpeg` executable to 16 kHz mono s16le.
#include <string>
#include <vector>

#include "local/render/child_process.h"

namespace orvane::local {

// True only for an existing regular file (links followed). A path holding a
// NUL byte names nothing the system could open, so it is never a file.
bool is_regular_file(const std::string& path);

// The decoder's command line. The caller's path is one argument after "-i",
// behind the "file:" protocol prefix, so that no name can be read as an
// option ("-x"), standard input ("-", "pipe:") or another protocol
// ("concat:", "http:", ...): ffmpeg only ever opens that file.
std::vector<std::string> ffmpeg_decode_argv(const std::string& path, int sample_rate);

// Runs the decoder; see run_capture for what it throws.
ChildResult ffmpeg_decode(const std::string& path, int sample_rate);

}  // namespace orvane::local
