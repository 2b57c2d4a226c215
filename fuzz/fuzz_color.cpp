// color.json: parsed as the host reads it and, when it gives a correction,
// applied to every channel value and to a small planar frame.
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "model_host/chain/color.h"
#include "model_host/chain/rgb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::model_host;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    ColorParse parsed = parse_color_correct(raw, "fuzz");
    if (!parsed.cc) return 0;
    const ColorCorrect& cc = *parsed.cc;
    (void)cc.describe();
    if (cc.sha256_hex().size() != 64) __builtin_trap();

    std::array<std::uint8_t, 3 * 256> ramp, out;
    for (int v = 0; v < 256; ++v) ramp[3 * v] = ramp[3 * v + 1] = ramp[3 * v + 2] = static_cast<std::uint8_t>(v);
    cc.apply(ramp.data(), out.data(), 256);
    for (int v = 0; v < 256; ++v)
        for (int c = 0; c < 3; ++c)
            if (out[3 * v + c] != cc.table[256 * c + v]) __builtin_trap();

    // Planar values around and beyond the nominal 0..1, NaN and infinities.
    constexpr std::size_t kPixels = 16;
    std::array<float, 3 * kPixels> planes;
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i) / 20.0f - 0.5f;
    planes[0] = NAN;
    planes[1] = INFINITY;
    planes[2] = -INFINITY;
    std::array<std::uint8_t, 3 * kPixels> rgb;
    px_to_rgb888(planes.data(), kPixels, &cc, rgb.data());
    return 0;
}
