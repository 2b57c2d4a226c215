// The model host's request stream: headers, audio blocks (cut short or not),
// flushes, resets and desyncs read from a descriptor exactly as the host
// reads its standard input, served by the real renderer over a small model
// chain whose outputs carry the audio's values (NaN and infinities included)
// through to the RGB conversion. Frame records go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "model_host/host/fd_protocol_io.h"
#include "model_host/chain/renderer.h"
#include "model_host/host/renderer_port.h"
#include "model_host/host/serve.h"

namespace {

using namespace orvane::model_host;

// Model outputs are large (a decoder batch is 14 million values); they are
// made with memset and memcpy rather than element loops, which the coverage
// instrumentation would slow to a crawl.
FloatBlock block(std::size_t n, std::vector<std::int64_t> shape) {
    std::shared_ptr<float[]> v(new float[n]());
    return {v.get(), n, std::move(shape), v};
}

void fill(float* p, std::size_t n, float value) {
    if (n == 0) return;
    p[0] = value;
    orvane::fuzz::replicate(p, sizeof(float), n * sizeof(float));
}

// Each model passes a value of its input on: the encoder the compressed
// audio, the tokeniser one value per block, the step the token and the
// newest history value, the decoder each image's planes from its input.
class EchoChain final : public ModelChain {
public:
    EchoChain() { set_canon(std::vector<float>(LATENT_VALUES, 0.25f)); }
    FloatBlock run_enc(const float* tempo) override {
        FloatBlock b = block(TEMPO_SAMPLES, {1, TEMPO_SAMPLES});
        std::copy_n(tempo, TEMPO_SAMPLES, b.data);
        return b;
    }
    FloatBlock run_tok(const FloatBlock& feats) override {
        FloatBlock b = block(TOKEN_VALUES, {TOK_ROWS, NA, CA});
        for (int r = 0; r < TOK_ROWS; ++r)
            fill(b.data + r * TOKEN_BLOCK_VALUES, TOKEN_BLOCK_VALUES, feats.data[r * (feats.size / TOK_ROWS)]);
        return b;
    }
    FloatBlock run_step(const float* hist, const float* atok) override {
        FloatBlock b = block(LATENT_VALUES, {LC, LH, LW});
        b.data[0] = atok[0];
        b.data[1] = hist[(CTX - 1) * PLANE];
        return b;
    }
    FloatBlock run_dec16(const float* xs) override { return dec(xs, 16); }
    FloatBlock run_dec8(const float* xs) override { return dec(xs, 8); }

private:
    static FloatBlock dec(const float* xs, int n) {
        FloatBlock b = block(std::size_t(n) * FRAME_VALUES, {n, 3, FH, FW});
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                fill(b.data + (std::size_t(i) * 3 + c) * FRAME_PIXELS, FRAME_PIXELS,
                     xs[std::size_t(i) * DEC_INPUT_VALUES + std::size_t(c) * LATENT_VALUES]);
        return b;
    }
};

// Rendering a chunk costs far more than reading a request, so each input gets
// a few chunks; the requests after that are still read and answered.
class FewChunks final : public StreamRenderer {
public:
    explicit FewChunks(Renderer& r) : r_(r), port_(r) {}
    void feed(const float* pcm, std::size_t n) override { port_.feed(pcm, n); }
    FrameBatch ready_chunks() override { return counted([&] { return port_.ready_chunks(); }); }
    FrameBatch flush_chunks() override { return counted([&] { return port_.flush_chunks(); }); }
    void reset() override { port_.reset(); }
    std::optional<double> rtf() override { return port_.rtf(); }
    long long chunks_rendered() override { return port_.chunks_rendered(); }
    double chunk_seconds() override { return port_.chunk_seconds(); }

private:
    template <class F>
    FrameBatch counted(F&& render) {
        if (budget_ <= 0) return {};
        const auto before = r_.c_n();
        FrameBatch out = render();
        budget_ -= static_cast<int>(r_.c_n() - before);
        return out;
    }
    Renderer& r_;
    RendererPort port_;
    int budget_ = 2;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EchoChain chain;
    static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    orvane::fuzz::MemFile input(data, size);
    Renderer renderer(chain, nullptr, 1);
    FewChunks host(renderer);
    FdProtocolIo io(input.fd(), devnull);
    ServeOptions opt;
    opt.model_name = "fuzz";
    // No request, however malformed, may end the host other than by its
    // statuses: an exception escaping here is a finding.
    const int status = serve(host, io, opt);
    if (status != 0 && status != 1) __builtin_trap();
    return 0;
}
