#pragma once
// The model host's command line: `render-stream <bundle> [--engine <place>]
// [--threads N]`, scanned left to right.  Anything the scan does not know is
// ignored rather than refused, so that a parent that adds options of a later
// release still gets a working host.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::model_host {

struct CommandLine {
    std::optional<std::string> bundle;  // nullopt: no bundle given (usage error)
    std::optional<std::string> engine;  // the --engine place, passed on unchanged
    std::int64_t threads = 0;           // 0 or below: size automatically
};

// A --threads value that is not a base-10 integer.  what() reads like the
// interpreter's own message, since that is what the parent sees on stderr.
class BadIntegerError : public std::invalid_argument {
public:
    BadIntegerError(const std::string& what, std::size_t index)
        : std::invalid_argument(what), index_(index) {}
    // Position in argv of the token that is not an integer.
    std::size_t index() const noexcept { return index_; }

private:
    std::size_t index_;
};

// argv holds the program name first; it is never looked at.  A --threads
// value is read as int() reads it (common/pyrules/numbers.h); values past
// the 64-bit range saturate (a negative one still means "automatic").
// Throws BadIntegerError for a --threads value that is not an integer, at
// the point where it is met (so a bad value fails even when a good one
// follows).
CommandLine scan_command_line(const std::vector<std::string>& argv);

// The one line written (after the log prefix) when no bundle was given.
inline constexpr const char* kUsage =
    "usage: render_stream_model_host render-stream <bundle> [--engine <dir|.engine>] [--threads N]";

}  // namespace orvane::model_host
