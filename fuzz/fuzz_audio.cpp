// Audio conversion: int16, float32 and float64 arrays of any shape, layout
// and byte alignment (as numpy can hand them over) to 16 kHz int16 PCM; PCM
// bytes to float32; and the streaming side's linear resampling.
//
// Input: a dtype byte, a rank byte, one byte per axis, a stride byte per
// axis, a byte offset, a resampling length; the rest are the samples.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "local/render/audio_convert.h"
#include "streaming/runtime/pcm.h"

namespace {

using namespace orvane::local;

template <typename T>
void convert(const unsigned char* base, std::size_t bytes, std::size_t rank, const std::int64_t* shape,
             const std::int64_t* strides) {
    // The view must lie inside the buffer, as a numpy array's does: find its
    // lowest and highest element and start it where both fit.
    std::int64_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < rank; ++i) {
        if (shape[i] == 0) return;
        const std::int64_t span = (shape[i] - 1) * strides[i];
        (span < 0 ? lo : hi) += span;
    }
    if (static_cast<std::size_t>(hi - lo + 1) * sizeof(T) > bytes) return;
    const T* first = reinterpret_cast<const T*>(base) - lo;
    ArrayView<T> v{first, rank, shape, strides};
    std::vector<int16_t> out(element_count(rank, shape));
    if constexpr (std::is_same_v<T, int16_t>) {
        gather_int16(v, out.data());
    } else {
        float_to_int16(v, out.data());
        for (int16_t s : out)
            if (s < -32767) __builtin_trap();  // never -32768
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::fuzz::Taker in(data, size);
    const int dtype = in.u8() % 3;
    const std::size_t rank = in.u8() % 4;
    std::int64_t shape[3], strides[3];
    for (std::size_t i = 0; i < rank; ++i) shape[i] = in.u8() % 33;
    for (std::size_t i = 0; i < rank; ++i) strides[i] = static_cast<std::int8_t>(in.u8()) % 9;
    const std::size_t offset = in.u8() % 8;
    const std::size_t resampled = in.u16() % 4096;
    const std::string_view rest = in.rest();

    // The samples at a chosen misalignment inside a buffer of their own, so
    // that the sanitizers see every byte read outside them.
    std::vector<unsigned char> storage(offset + rest.size());
    if (!rest.empty()) std::memcpy(storage.data() + offset, rest.data(), rest.size());
    const unsigned char* samples = storage.data() + offset;
    switch (dtype) {
        case 0: convert<int16_t>(samples, rest.size(), rank, shape, strides); break;
        case 1: convert<float>(samples, rest.size(), rank, shape, strides); break;
        default: convert<double>(samples, rest.size(), rank, shape, strides); break;
    }

    const std::size_t n16 = rest.size() / 2;
    std::vector<float> f(n16);
    pcm16_to_float(samples, n16, f.data());
    for (float x : f)
        if (!(x >= -1.0f && x < 1.0f)) __builtin_trap();

    if (n16 > 0) {
        std::vector<int16_t> pcm(n16);
        std::memcpy(pcm.data(), samples, n16 * 2);
        std::vector<int16_t> out16(resampled);
        orvane::streaming::resample_linear_into(pcm.data(), n16, resampled, out16.data());
        std::vector<float> outf(resampled);
        orvane::streaming::resample_linear_into(f.data(), n16, resampled, outf.data());
    }
    return 0;
}
