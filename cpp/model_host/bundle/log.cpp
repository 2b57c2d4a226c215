#include "model_host/bundle/log.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace orvane::model_host {
namespace {

void write_to_fd2(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a broken standard error
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The sink is swapped rarely (module load, tests) but read from any thread
// that logs, so readers take a shared copy under a short lock.
std::mutex g_sink_mutex;
std::shared_ptr<const LogSink> g_sink;

}  // namespace

void set_log_sink(LogSink sink) {
    std::shared_ptr<const LogSink> next;
    if (sink) next = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = std::move(next);
}

std::string format_log_line(std::span<const std::string> values) {
    std::string line(kLogPrefix);
    for (const auto& v : values) {
        line += ' ';
        line += v;
    }
    line += '\n';
    return line;
}

void write_log_line(std::string_view line) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink)
        (*sink)(line);
    else
        write_to_fd2(line);
}

void elog(std::string_view message) {
    const std::string one[1] = {std::string(message)};
    write_log_line(format_log_line(one));
}

}  // namespace orvane::model_host
