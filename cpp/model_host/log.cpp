#include "model_host/log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace orvane::model_host {

void elog(std::string_view msg) {
    std::string line = "[render-stream-model-host] ";
    line.append(msg);
    line += '\n';
    // One write per line so that lines of different threads do not interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(2, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace orvane::model_host
