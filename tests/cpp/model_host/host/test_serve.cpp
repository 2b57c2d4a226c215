/*
 * Drives serve() with a scripted renderer and a byte stream of requests, then parses what it
 * writes back. FakeRenderer counts the samples it is fed and emits numbered image records on the
 * chunk schedule below. Input builds little-endian request words and silent audio. run() passes
 * both through temporary files, and parse() splits the output into the READY line, image records
 * and -1 end markers. Later tests swap the files for pipes, with and without non-blocking ends,
 * and for a RecordingIo that logs each read, write and flush the loop asks for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "model_host/host/fd_io.h"
#include "model_host/host/serve.h"

using namespace orvane::model_host;

namespace {

// Follows the real renderer's schedule: chunk 0 (22 frames, the first image
// twice) once 25,600 samples are in, chunk n once (n-1)*25,600+44,000 are;
// a flush renders up to chunk max(1, (ceil(fed/800)+42)/32).  Each image is
// filled with its own index so that records can be told apart.
class FakeRenderer : public StreamRenderer {
public:
    // fed counts samples, chunk is the next chunk to render, next_index is the index the next
    // image gets, and c_n counts chunks rendered since the last reset.
    long long fed = 0, chunk = 0, next_index = 3, c_n = 0;
    double wall = 0.0;
    int resets = 0;
    bool render_nothing = false;  // for huge inputs whose frames would not fit in memory

    void feed(const float*, std::size_t n) override { fed += static_cast<long long>(n); }
    // Renders every chunk whose threshold has been reached, so one large feed can return several
    // chunks in one batch.
    FrameBatch ready_chunks() override {
        FrameBatch out;
        while (!render_nothing && fed >= due(chunk)) render(out);
        return out;
    }
    FrameBatch flush_chunks() override {
        FrameBatch out;
        // Frames round up at 800 samples each. 30,000 samples give 38 frames, and (38 + 42) / 32 =
        // 2, so chunks 0 and 1 are rendered. With nothing fed, the max still asks for chunk 0,
        // which is why a flush on silence produces frames.
        long long frames = (fed + 799) / 800;
        long long end = std::max(1LL, (frames + 42) / 32);
        while (chunk < end) render(out);
        return out;
    }
    void reset() override {
        // Counters return to their start and indices restart at 3, but resets itself keeps
        // counting, so tests can see whether the loop reset.
        fed = chunk = c_n = 0;
        next_index = 3;
        wall = 0.0;
        ++resets;
    }
    std::optional<double> rtf() override {
        if (c_n == 0) return std::nullopt;
        // Mean wall time per chunk divided by the 1.6 s of audio a chunk covers (25,600 samples at
        // 16 kHz). There is no value until a chunk exists.
        return (wall / c_n) / 1.6;
    }
    long long chunks_rendered() override { return c_n; }
    double chunk_seconds() override { return wall; }

private:
    // Chunk 0 is due at 25,600 samples and chunk 1 at 44,000. Each later chunk comes 25,600 after
    // the one before, so chunk 2 is due at 69,600.
    static long long due(long long n) { return n == 0 ? 25'600 : (n - 1) * 25'600 + 44'000; }
    void render(FrameBatch& out) {
        // Chunk 0 makes 21 images and sends the first twice, for 22 records. Later chunks make 32.
        int images = chunk == 0 ? 21 : 32;
        for (int k = 0; k < images; ++k) {
            // Every byte of an image is the low byte of its index. The shared_ptr in the record
            // keeps the bytes alive while the record points into them.
            auto img = std::make_shared<std::vector<std::uint8_t>>(
                kFrameBytes, static_cast<std::uint8_t>(next_index));
            out.push_back({static_cast<std::int32_t>(next_index++), img->data(), img});
            if (chunk == 0 && k == 0) out.push_back({static_cast<std::int32_t>(next_index++), img->data(), img});
        }
        ++chunk;
        ++c_n;
    }
};

// Request stream builder.
struct Input {
    std::string bytes;
    Input& word(std::uint32_t w) {
        // Low byte first, as the protocol reads its headers.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
        return *this;
    }
    Input& audio(std::uint32_t n) {
        word(n);
        // The count is followed by n four-byte samples, all zero.
        bytes.append(std::size_t{n} * 4, '\0');
        return *this;
    }
    Input& flush() { return word(kFlushWord); }
    Input& reset() { return word(kResetWord); }
};

struct Record {
    std::int32_t index;
    bool end_marker;
    std::uint8_t fill;
};

struct Result {
    int status;
    std::string ready;
    std::vector<Record> records;
    std::vector<std::string> logs;
};

FILE* temp_with(const std::string& bytes) {
    // serve reads through the descriptor, so the data must be flushed and the file rewound first.
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    std::rewind(f);
    return f;
}

// Parses the output: the READY line, then records and end markers.
void parse(const std::string& out, Result& r) {
    std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The READY line keeps its newline so it can be compared with kReady byte for byte.
    r.ready = out.substr(0, nl + 1);
    std::size_t at = nl + 1;
    while (at < out.size()) {
        ASSERT_LE(at + 4, out.size());
        std::int32_t idx;
        // Indices are in host byte order. A -1 is an end marker with no image after it.
        std::memcpy(&idx, out.data() + at, 4);
        at += 4;
        if (idx == -1) {
            r.records.push_back({-1, true, 0});
            continue;
        }
        ASSERT_LE(at + kFrameBytes, out.size()) << "truncated record";
        // FakeRenderer fills each image with its index, so the first byte tells records apart.
        auto fill = static_cast<std::uint8_t>(out[at]);
        // Every byte of the image must be the renderer's, untouched.
        ASSERT_EQ(std::string(out.data() + at, kFrameBytes), std::string(kFrameBytes, static_cast<char>(fill)));
        r.records.push_back({idx, false, fill});
        at += kFrameBytes;
    }
}

// Tests pass 0.0 for stats_every to get a stats line at every chance the loop takes.
Result run(FakeRenderer& fr, const std::string& in, double stats_every = 5.0) {
    FILE* fin = temp_with(in);
    FILE* fout = std::tmpfile();
    Result r;
    ServeOptions opt;
    opt.in_fd = fileno(fin);
    opt.out_fd = fileno(fout);
    opt.model_name = "m.tflite";
    opt.log = [&](const std::string& s) { r.logs.push_back(s); };
    opt.stats_every_s = stats_every;
    r.status = serve(fr, opt);
    std::string out;
    // Output is read back only after serve returns, so the file holds everything the loop wrote.
    std::rewind(fout);
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fout)) > 0) out.append(buf, n);
    std::fclose(fin);
    std::fclose(fout);
    parse(out, r);
    return r;
}

std::vector<std::int32_t> indices(const Result& r) {
    std::vector<std::int32_t> v;
    for (auto& x : r.records) v.push_back(x.index);
    return v;
}

std::vector<std::int32_t> range(std::int32_t a, std::int32_t b) {  // [a, b]
    std::vector<std::int32_t> v;
    for (auto i = a; i <= b; ++i) v.push_back(i);
    return v;
}

const std::string kReady =
    "READY {\"fps\":20,\"width\":416,\"height\":720,\"sample_rate\":16000,\"color\":null}\n";
const std::string kClosed = "stdin closed \xE2\x80\x94 exiting";

TEST(Serve, FirstChunkOnceItsAudioIsInAndTheFirstImageTwice) {
    FakeRenderer fr;
    // 25,599 samples fall one short of chunk 0. The one-sample block completes it, so indices 3 to
    // 24 appear only after the second request.
    Result r = run(fr, Input().audio(25'599).audio(1).bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.ready, kReady);
    EXPECT_EQ(indices(r), range(3, 24));
    EXPECT_EQ(r.records[0].fill, r.records[1].fill);
    EXPECT_EQ(r.logs.front(), "ready 416x720 @20fps  model=m.tflite");
    EXPECT_EQ(r.logs.back(), kClosed);
    EXPECT_EQ(fr.fed, 25'600);
}

TEST(Serve, SecondChunkAt44000AndPendingAudioNotRenderedAtEnd) {
    FakeRenderer fr;
    // 44,000 samples reach chunk 1. The last block brings the total to 54,000, still short of
    // 69,600, and closing the input renders nothing more: 22 + 32 = 54 records.
    Result r = run(fr, Input().audio(20'000).audio(0).audio(24'000).audio(10'000).bytes);
    EXPECT_EQ(r.records.size(), 54u);
    EXPECT_EQ(indices(r), range(3, 56));
    EXPECT_EQ(fr.chunk, 2);
}

TEST(Serve, FlushWritesRecordsThenMarkerAndKeepsTheStream) {
    FakeRenderer fr;
    Result r = run(fr, Input().audio(30'000).flush().flush().audio(100).flush().bytes);
    // 30,000 samples: 38 frames of audio, flush renders chunks 0..1 (54 frames).
    std::vector<std::int32_t> want = range(3, 56);
    want.push_back(-1);
    want.push_back(-1);  // nothing due on the second flush
    // 30,100 samples still end at chunk 2: the third flush has nothing due.
    want.push_back(-1);
    EXPECT_EQ(indices(r), want);
    // Flush requests never reset the renderer.
    EXPECT_EQ(fr.resets, 0);
}

TEST(Serve, FlushBeforeAnyAudioRendersChunkZeroFromSilence) {
    FakeRenderer fr;
    // With nothing fed, the flush still renders chunk 0 before its marker.
    Result r = run(fr, Input().flush().bytes);
    std::vector<std::int32_t> want = range(3, 24);
    want.push_back(-1);
    EXPECT_EQ(indices(r), want);
}

TEST(Serve, ResetRestartsIndicesAtThree) {
    FakeRenderer fr;
    Result r = run(fr, Input().audio(25'600).reset().audio(25'600).bytes);
    std::vector<std::int32_t> want = range(3, 24);
    auto again = range(3, 24);
    want.insert(want.end(), again.begin(), again.end());
    EXPECT_EQ(indices(r), want);
    // Records 22 and 23 are the duplicated first image of the chunk rendered after the reset, so
    // chunk 0 really started again.
    EXPECT_EQ(r.records[22].fill, r.records[23].fill);
}

TEST(Serve, DesyncStopsAtOnceWithStatusOne) {
    for (std::uint32_t bad : {16'777'217u, 0xFFFFFFFDu}) {
        FakeRenderer fr;
        // After the bad word the loop stops reading. The flush and the 30,000 samples behind it
        // are never fed, no record is written and the status is 1. Both ends of the desync range
        // are tried.
        Result r = run(fr, Input().audio(100).word(bad).flush().audio(30'000).bytes);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.records.empty());
        EXPECT_EQ(r.logs.back(), "bad step size " + std::to_string(bad) + " \xE2\x80\x94 protocol desync");
        EXPECT_EQ(fr.fed, 100);
    }
}

TEST(Serve, LargestBlockIsAccepted) {
    FakeRenderer fr;
    fr.render_nothing = true;
    // render_nothing lets two blocks of the largest size be accepted without holding their frames
    // in memory.
    Result r = run(fr, Input().audio(kMaxSamples).audio(kMaxSamples).bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fr.fed, 2LL * kMaxSamples);
    EXPECT_EQ(r.logs.back(), kClosed);
}

TEST(Serve, EndOfInputInsideAHeaderOrBlockExitsZeroAndKeepsRenderedFrames) {
    struct Cut { const char* name; std::size_t drop; };
    // Dropping 10 bytes cuts the second block's audio short. Dropping 4,002 removes all 4,000
    // audio bytes and half the header. Either way chunk 0 from the first block stays written.
    for (Cut c : {Cut{"inside block", 10}, Cut{"inside header", 4 * 1000 + 2}}) {
        FakeRenderer fr;
        std::string in = Input().audio(25'600).audio(1000).bytes;
        in.resize(in.size() - c.drop);
        Result r = run(fr, in);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(indices(r), range(3, 24)) << c.name;
        EXPECT_EQ(fr.fed, 25'600) << c.name << ": the partial block must not be fed";
        EXPECT_EQ(r.logs.back(), kClosed);
    }
}

TEST(Serve, StatisticsOnlyAfterAChunkAndNeverDivideByZero) {
    FakeRenderer fr;  // renders in no time at all: wall stays 0
    Result r = run(fr, Input().audio(100).audio(25'600).audio(0).bytes, 0.0);
    // The 100-sample request comes before chunk 0 and logs nothing. The 25,600 request completes
    // chunk 0 and the empty block follows it, and each of these logs a stats line. Wall time stays
    // 0, so fps is inf.
    ASSERT_EQ(r.logs.size(), 4u);  // ready, one stats line per audio request after chunk 0, closed
    EXPECT_EQ(r.logs[1], "rtf=0.000 chunks=1 fps=inf");
    EXPECT_EQ(r.logs[2], "rtf=0.000 chunks=1 fps=inf");
}

// Blocking pipes, and pipes whose host ends are non-blocking (as an event
// loop may hand them over): either way every byte crosses.
class PipeServe : public ::testing::TestWithParam<bool> {};

// serve runs on one thread and a feeder writes the requests on another, while this thread drains
// output in small reads. The pipe fills, and the test checks that records still arrive whole and
// in order.
TEST_P(PipeServe, RecordsCrossWholeWhileTheReaderIsSlow) {
    int in_p[2], out_p[2];
    ASSERT_EQ(pipe(in_p), 0);
    ASSERT_EQ(pipe(out_p), 0);
    if (GetParam()) {
        ASSERT_EQ(fcntl(in_p[0], F_SETFL, fcntl(in_p[0], F_GETFL) | O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(out_p[1], F_SETFL, fcntl(out_p[1], F_GETFL) | O_NONBLOCK), 0);
    }
    FakeRenderer fr;
    // 44,000 samples make chunks 0 and 1 due. The flush adds chunk 2: 44,000 / 800 = 55 frames,
    // and (55 + 42) / 32 = 3 chunks.
    std::string in = Input().audio(44'000).flush().bytes;
    int status = -1;
    std::thread host([&] {
        ServeOptions opt;
        opt.in_fd = in_p[0];
        opt.out_fd = out_p[1];
        status = serve(fr, opt);
        // Closing the host's write end is what ends the read loop below.
        close(out_p[1]);
    });
    std::thread feeder([&] {
        write_all(in_p[1], in.data(), in.size());
        // Closing after the last byte gives serve its end of input.
        close(in_p[1]);
    });
    std::string out;
    char buf[4096];  // small reads: the host's writes come back short
    ssize_t n;
    while ((n = read(out_p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    feeder.join();
    host.join();
    close(in_p[0]);
    close(out_p[0]);
    Result r;
    parse(out, r);
    EXPECT_EQ(status, 0);
    // 44,000 samples are 55 frames of audio: the flush renders chunks 0..2.
    std::vector<std::int32_t> want = range(3, 88);
    want.push_back(-1);
    EXPECT_EQ(indices(r), want);
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipeServe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "nonblocking" : "blocking"; });


// Records what the loop asks of its streams, so that the reads and the
// flushes can be checked where raw descriptors would hide them.
class RecordingIo : public ProtocolIo {
public:
    explicit RecordingIo(std::string in) : in_(std::move(in)) {}
    std::vector<std::string> events;

    const unsigned char* read_exact(std::size_t n) override {
        events.push_back("read " + std::to_string(n));
        // When fewer than n bytes remain, it consumes the rest and returns nullptr, like an end
        // inside a header or block. Otherwise it copies n bytes into buf_, and the pointer stays
        // valid until the next read.
        if (in_.size() - at_ < n) {
            at_ = in_.size();
            return nullptr;
        }
        buf_.assign(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                    in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return buf_.data();
    }
    void write(const void*, std::size_t n) override { events.push_back("write " + std::to_string(n)); }
    void write_frames(const FrameBatch& b) override { events.push_back("frames " + std::to_string(b.size())); }
    void flush() override { events.push_back("flush"); }

private:
    std::string in_;
    std::size_t at_ = 0;
    std::vector<unsigned char> buf_;
};

TEST(Serve, ReadsExactRequestsAndFlushesOncePerBatch) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> after_ready;  // events after the READY line's write and flush
    };
    // The cases show one flush per batch of frames, and a 4-byte marker written and flushed for
    // every flush request, even one with nothing due. An empty block reads only its header, a
    // reset writes nothing, and nothing is read after a desync word.
    const std::vector<Case> cases = {
        {"audio completing no frame, then an empty block",
         Input().audio(100).audio(0).bytes,
         {"read 4", "read 400", "read 4", "read 4"}},
        {"audio completing a chunk", Input().audio(25'600).bytes,
         {"read 4", "read 102400", "frames 22", "flush", "read 4"}},
        {"flush with frames due, then with none", Input().flush().flush().bytes,
         {"read 4", "frames 22", "flush", "write 4", "flush", "read 4", "write 4", "flush", "read 4"}},
        {"reset writes nothing", Input().reset().bytes, {"read 4", "read 4"}},
        {"desync reads no further", Input().word(16'777'217).audio(25'600).bytes, {"read 4"}},
        {"end inside a block", Input().audio(100).bytes.substr(0, 100), {"read 4", "read 400"}},
    };
    for (const Case& c : cases) {
        FakeRenderer fr;
        RecordingIo io(c.in);
        ServeOptions opt;
        serve(fr, io, opt);
        // Every run starts with the READY line written in one piece and then flushed.
        std::vector<std::string> want = {"write " + std::to_string(kReady.size()), "flush"};
        want.insert(want.end(), c.after_ready.begin(), c.after_ready.end());
        EXPECT_EQ(io.events, want) << c.name;
    }
}

}  // namespace
