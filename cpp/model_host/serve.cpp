/*
 * Runs the request loop over file descriptors: it writes the ready line, then reads 4-byte
 * little-endian words and acts on each by its kind. An audio word is a sample count; that many
 * float32 samples are read, fed to the renderer, and the finished frames are written out. A flush
 * writes the remaining frames and an end marker. A desync returns 1, and end of input returns 0.
 */
#include "model_host/serve.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "model_host/fd_io.h"

namespace orvane::model_host {

// Samples are read as raw bytes straight into a float buffer, which matches the wire format only
// on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "audio blocks are viewed in place as little-endian float32");

namespace {

double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Writes every record of a batch; each record goes out as its 4-byte index
// and the renderer's own pixels, without copying them.
void emit(int fd, const FrameBatch& batch) {
    // Each writev carries up to 32 records as 64 buffers, header then pixels; 70 records go out as
    // 32, 32 and 6, and an empty batch writes nothing.
    constexpr std::size_t kPerCall = 32;  // records per writev
    std::vector<unsigned char> heads(kPerCall * 4);
    std::vector<struct iovec> iov(kPerCall * 2);
    for (std::size_t at = 0; at < batch.size(); at += kPerCall) {
        const std::size_t n = std::min(kPerCall, batch.size() - at);
        for (std::size_t k = 0; k < n; ++k) {
            const FrameOut& f = batch[at + k];
            store_le_i32(&heads[k * 4], f.index);
            iov[2 * k] = {&heads[k * 4], 4};
            // The iovec base pointer is non-const, but writev only reads the pixels.
            iov[2 * k + 1] = {const_cast<std::uint8_t*>(f.rgb), kFrameBytes};
        }
        write_all(fd, iov.data(), static_cast<int>(2 * n));
    }
}

}  // namespace

int serve(StreamRenderer& renderer, const ServeOptions& opt) {
    auto log = [&](const std::string& s) {
        if (opt.log) opt.log(s);
    };
    const std::string ready = ready_line(opt.color);
    write_all(opt.out_fd, ready.data(), ready.size());
    log(ready_log(opt.model_name));
    double last_stats = now_s();

    std::vector<float> pcm;  // grows to the largest block seen, then reused
    unsigned char hdr[4];
    for (;;) {
        // End of input, or a header cut short, ends the loop normally.
        if (read_full(opt.in_fd, hdr, 4) < 4) break;
        const std::uint32_t word = load_le_u32(hdr);
        switch (classify(word)) {
            case RequestKind::Flush: {
                emit(opt.out_fd, renderer.flush_chunks());
                unsigned char end[4];
                // The marker follows even when the flush produced no frames, so the reader can
                // tell where the flush's output ends.
                store_le_i32(end, kEndMarker);
                write_all(opt.out_fd, end, 4);
                continue;
            }
            case RequestKind::Reset:
                renderer.reset();
                continue;
            case RequestKind::Desync:
                log(desync_log(word));
                return 1;
            case RequestKind::Audio:
                break;
        }
        if (word > 0) {
            // The buffer only grows: after a 1024-sample block, a 512-sample one reuses it, and
            // the renderer is told 512.
            if (pcm.size() < word) pcm.resize(word);
            const std::size_t want = std::size_t{word} * 4;
            // A block cut short by the end of the input is dropped unfed.
            if (read_full(opt.in_fd, pcm.data(), want) < want) break;
        }
        renderer.feed(pcm.data(), word);
        emit(opt.out_fd, renderer.ready_chunks());

        const double now = now_s();
        if (now - last_stats > opt.stats_every_s) {
            if (auto rtf = renderer.rtf()) {
                log(stats_log(*rtf, renderer.chunks_rendered(), renderer.chunk_seconds()));
                // The timer resets only once a rate has been logged, so while rtf has no value the
                // check repeats on every audio request.
                last_stats = now;
            }
        }
    }
    log(kStdinClosedLog);
    return 0;
}

}  // namespace orvane::model_host
