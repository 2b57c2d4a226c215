#pragma once
// Module constants of the unified renderer.  Everything that reads one of
// these takes it from here, so the Python names and the core never disagree.
#include <array>
#include <cstdint>
#include <numbers>
#include <utility>

namespace orvane::unified {

inline constexpr int HOP = 640;      // audio samples per video frame (25 fps at 16 kHz)
inline constexpr int C = 4;          // video frames per motion token
inline constexpr int SWIN = 32000;   // samples in the audio encoder's window
inline constexpr int TW = 200;       // anchor span of the encoder's frame positions
// Stored as the literal (the double nearest 1598/199), not computed.
inline constexpr double SP8 = 8.030150753768844;
inline constexpr std::array<std::pair<int, int>, 3> GROUPS{{{0, 4}, {4, 8}, {8, 12}}};
inline constexpr std::array<std::int64_t, 14> TBINS{0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000};
inline constexpr double RAD2DEG = 180.0 / std::numbers::pi;
inline constexpr int BURN = 200;     // burn-in draws of every AR(2) channel
inline constexpr std::array<int, 3> ROT{63, 64, 65};
inline constexpr int LEGACY_TRUNK_CROP_R = 5;
inline constexpr int AR2_BLOCK = 1024;
inline constexpr std::array<int, 2> ROWS_L{11, 13};
inline constexpr std::array<int, 2> ROWS_R{15, 16};

}  // namespace orvane::unified
