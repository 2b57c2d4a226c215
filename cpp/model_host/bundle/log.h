#pragma once
// Log lines of the model host. Standard output carries the binary frame
// protocol, so every diagnostic goes to standard error, one complete line per
// call, written out before the call returns.
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::model_host {

inline constexpr std::string_view kLogPrefix = "[render-stream-model-host]";

// Receives one finished line, newline included. It must write the line out
// before returning (the host may exit right after a refusal line). An
// exception it throws reaches the caller of elog.
using LogSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty function restores the default, which writes the
// line to file descriptor 2. The Python module installs a sink that writes to
// whatever sys.stderr is at the time of each call; that sink takes the GIL, so
// a thread must not log while another thread that waits for it holds the GIL.
void set_log_sink(LogSink sink);

// The prefix, then each value preceded by one blank, then a newline. With no
// values the line is the prefix alone.
std::string format_log_line(std::span<const std::string> values);

// Hands a finished line to the sink.
void write_log_line(std::string_view line);

// One log line carrying one message: "[render-stream-model-host] <message>".
void elog(std::string_view message);

}  // namespace orvane::model_host
