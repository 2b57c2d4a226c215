#pragma once
// Raw descriptor I/O for the protocol streams: whole reads and writes that
// survive signals (EINTR), short transfers on pipes and descriptors in
// non-blocking mode (they wait until ready), and the guard that
// keeps standard output for protocol bytes only.
#include <cstddef>
#include <sys/uio.h>

namespace orvane::model_host {

// Reads until n bytes have come or the input ends; returns the count read
// (below n only at end of input).  Throws std::system_error on a read error.
std::size_t read_full(int fd, void* buf, std::size_t n);

// Writes every byte of the given pieces, in order, with as few system calls
// as the descriptor allows.  Throws std::system_error (EPIPE included, when
// the reader went away) on failure.  `iov` is modified.
void write_all(int fd, struct iovec* iov, int count);
void write_all(int fd, const void* data, std::size_t n);

// Native libraries loaded into the host (model runtimes among them) may print
// to descriptor 1.  While a guard lives, the protocol goes to a private
// duplicate of the original standard output, and descriptor 1 points at
// standard error, so stray prints land in the log instead of the frame
// stream.  The destructor puts descriptor 1 back.
class StdoutGuard {
public:
    StdoutGuard();
    ~StdoutGuard();
    StdoutGuard(const StdoutGuard&) = delete;
    StdoutGuard& operator=(const StdoutGuard&) = delete;
    int protocol_fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace orvane::model_host
