/*
 * Wraps read, writev and poll so that whole transfers complete through EINTR, short counts and
 * non-blocking descriptors, and turns other failures into std::system_error. StdoutGuard moves
 * descriptor 1 aside for its lifetime.
 */
#include "model_host/host/fd_io.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace orvane::model_host {

namespace {
[[noreturn]] void fail(const char* what) {
    // errno must still hold the failed call's code when this is called.
    throw std::system_error(errno, std::generic_category(), what);
}
// A parent may hand over a descriptor in non-blocking mode (an event loop's
// pipe): wait until it is ready instead of taking "try again" as a failure.
void wait_ready(int fd, short events, const char* what) {
    struct pollfd p{fd, events, 0};
    // Waits with no timeout, and retries when a signal interrupts the wait.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) fail(what);
    }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
}  // namespace

std::size_t read_full(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // End of input: return the short count and let the caller decide.
            break;
        } else if (would_block()) {
            wait_ready(fd, POLLIN, "read from standard input");
        } else if (errno != EINTR) {
            fail("read from standard input");
        }
    }
    return got;
}

void write_all(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        // Empty pieces are stepped over before the call, so a return of 0 cannot stall the loop on
        // them.
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        // At most IOV_MAX pieces go to one call; the rest are taken by later rounds.
        ssize_t w = ::writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (would_block()) {
                wait_ready(fd, POLLOUT, "write to standard output");
                continue;
            }
            fail("write to standard output");
        }
        auto left = static_cast<std::size_t>(w);
        // Drops the pieces written in full, then moves the start of a partly written one. For
        // example, with pieces of 4 and 100 bytes and 50 written, the second piece becomes base +
        // 46 with length 54.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0 && left > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

void write_all(int fd, const void* data, std::size_t n) {
    struct iovec v{const_cast<void*>(data), n};
    write_all(fd, &v, 1);
}

StdoutGuard::StdoutGuard() {
    // Duplicates to descriptor 3 or above, so the copy cannot take a standard slot, and sets it
    // close-on-exec so child processes do not inherit it.
    fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) fail("duplicate standard output");
    if (::dup2(2, 1) < 0) {
        // Saves errno, since close could overwrite the dup2 error before fail reads it.
        int e = errno;
        ::close(fd_);
        errno = e;
        fail("point standard output at standard error");
    }
}

StdoutGuard::~StdoutGuard() {
    // Errors are ignored here, since a destructor cannot report them.
    if (fd_ >= 0) {
        ::dup2(fd_, 1);
        ::close(fd_);
    }
}

}  // namespace orvane::model_host
