#pragma once
// Where the model host's protocol bytes travel: the process's own standard
// streams, kept free of stray output by the stdout guard, or whatever stream
// objects a caller put in the module's _IN and _OUT.
#include <nanobind/nanobind.h>

#include <memory>

#include "model_host/host/fd_io.h"
#include "model_host/host/protocol_io.h"

namespace orvane::model_host::py {

// While it lives (and when the module's _OUT is the process's real standard
// output, with no guard in place yet), descriptor 1 points at standard error
// and the protocol goes to a private duplicate of the original standard
// output; _OUT is a buffered writer on that duplicate, so protocol bytes
// written from Python go to the parent too.  The destructor puts _OUT and
// descriptor 1 back.  Built and destroyed with the interpreter lock held.
class ProtocolGuard {
public:
    explicit ProtocolGuard(nanobind::handle module);
    ~ProtocolGuard();
    ProtocolGuard(const ProtocolGuard&) = delete;
    ProtocolGuard& operator=(const ProtocolGuard&) = delete;

private:
    nanobind::object module_, writer_, previous_;
    std::unique_ptr<StdoutGuard> guard_;
};

// The model host program puts the guard up as the very first thing its module
// does when it loads, so that nothing its loading runs (the policy module
// among others) can print into the protocol; it stays up until the process
// ends.
void guard_stdout_for_life(nanobind::handle module);

struct ProtocolStreams {
    std::unique_ptr<ProtocolIo> io;
    bool descriptors = false;  // raw descriptors: the loop needs no interpreter for I/O
};

// The request loop's I/O for the streams the module holds right now.
ProtocolStreams open_protocol_streams(nanobind::handle module);

}  // namespace orvane::model_host::py
