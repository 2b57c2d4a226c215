/*
 * Runs the model host's request loop: writes and flushes the READY line, then reads 4-byte
 * little-endian header words and dispatches each one as a flush, reset, audio block or desync. An
 * audio block is viewed in place as float32 and fed to the renderer, and any chunks it completes
 * go out as one flushed batch. A flush writes the remaining frames and then an end marker. The
 * second overload runs the same loop on an FdProtocolIo built over the option descriptors.
 */
#include "model_host/host/serve.h"

#include <bit>
#include <chrono>

#include "model_host/host/fd_protocol_io.h"

namespace orvane::model_host {

// read_exact's bytes are reinterpreted directly as floats, so the wire's little-endian order must
// be the machine's own.
static_assert(std::endian::native == std::endian::little,
              "audio blocks are viewed in place as little-endian float32");

namespace {

double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// A batch reaches the parent in one flush, never one per frame.
void emit(ProtocolIo& io, const FrameBatch& batch) {
    // A block that completes no chunk causes no write and no flush.
    if (batch.empty()) return;
    io.write_frames(batch);
    io.flush();
}

}  // namespace

int serve(StreamRenderer& renderer, ProtocolIo& io, const ServeOptions& opt) {
    auto log = [&](const std::string& s) {
        if (opt.log) opt.log(s);
    };
    const std::string ready = ready_line(opt.color);
    io.write(ready.data(), ready.size());
    io.flush();
    log(ready_log(opt.model_name));
    // The stats interval is timed from the READY line on a steady clock, so changes to the wall
    // clock cannot skew it.
    double last_stats = now_s();

    for (;;) {
        // If the input ends on a header boundary, the loop leaves normally and returns status 0.
        const unsigned char* hdr = io.read_exact(4);
        if (!hdr) break;
        const std::uint32_t word = load_le_u32(hdr);
        switch (classify(word)) {
            case RequestKind::Flush: {
                emit(io, renderer.flush_chunks());
                unsigned char end[4];
                // The end marker is written even when flush_chunks returned nothing, so the parent
                // always learns that the flush is complete.
                store_le_i32(end, kEndMarker);
                io.write(end, 4);
                io.flush();
                continue;
            }
            case RequestKind::Reset:
                renderer.reset();
                continue;
            case RequestKind::Desync:
                log(desync_log(word));
                // Nothing more is read after a desync, because the position of the next header is
                // unknown.
                return 1;
            case RequestKind::Audio:
                break;
        }
        const float* pcm = nullptr;
        // A zero word is an empty audio block: feed gets nullptr and 0, and ready_chunks is still
        // emitted.
        if (word > 0) {
            // A block cut short by the end of the input is dropped unfed.
            const unsigned char* data = io.read_exact(std::size_t{word} * 4);
            if (!data) break;
            pcm = reinterpret_cast<const float*>(data);
        }
        renderer.feed(pcm, word);
        emit(io, renderer.ready_chunks());

        const double now = now_s();
        // last_stats moves only when a line is actually logged, so while rtf is empty the check is
        // repeated after every block.
        if (now - last_stats > opt.stats_every_s) {
            if (auto rtf = renderer.rtf()) {
                log(stats_log(*rtf, renderer.chunks_rendered(), renderer.chunk_seconds()));
                last_stats = now;
            }
        }
    }
    log(kStdinClosedLog);
    return 0;
}

int serve(StreamRenderer& renderer, const ServeOptions& opt) {
    FdProtocolIo io(opt.in_fd, opt.out_fd);
    return serve(renderer, io, opt);
}

}  // namespace orvane::model_host
