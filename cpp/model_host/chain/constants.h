#pragma once
// Sizes shared by the streaming renderer and its kernels: audio rate and
// framing, the chunk schedule, latent and token shapes, and the frame size.
#include <cstddef>

namespace orvane::model_host {

inline constexpr int SR = 16000;                 // audio samples per second
inline constexpr int SPF = 800;                  // audio samples per video frame
inline constexpr int FPS = 20;                   // video frames per second
inline constexpr int SPC = 25600;                // audio samples per steady chunk
inline constexpr int WIN_SAMPLES = 44000;        // samples in one chunk's window
inline constexpr int TEMPO_SAMPLES = 35200;      // window length after time compression
inline constexpr int CHUNK0_LAT = 6;             // latents in a stream's first chunk
inline constexpr int STEADY_LAT = 8;             // latents in every later chunk
inline constexpr int STEADY_PX = 32;             // frames in every later chunk
inline constexpr int PRESENT_DELAY_FRAMES = 1;   // extra records of a stream's first image
inline constexpr int LC = 16;                    // latent channels
inline constexpr int LH = 90;                    // latent rows
inline constexpr int LW = 52;                    // latent columns
inline constexpr int PLANE = 4680;               // LH * LW
inline constexpr int CTX = 16;                   // latent history length
inline constexpr int NA = 16;                    // tokens per block
inline constexpr int CA = 384;                   // token width
inline constexpr int FH = 720;                   // frame height in rows
inline constexpr int FW = 416;                   // frame width in pixels

inline constexpr std::size_t FRAME_PIXELS = std::size_t(FH) * FW;        // 299,520
inline constexpr std::size_t FRAME_VALUES = 3 * FRAME_PIXELS;            // floats per planar image
inline constexpr std::size_t FRAME_BYTES = 3 * FRAME_PIXELS;             // 898,560 RGB888 bytes

static_assert(PLANE == LH * LW);
static_assert(SPC == STEADY_PX * SPF);

}  // namespace orvane::model_host
