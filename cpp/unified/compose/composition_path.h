#pragma once
// The ways the composition stage can run, all giving the same bytes:
//   reference  one frame after another, each step as written out (three
//              four-channel remaps per warp, every grid position kept),
//              nothing hand-vectorised: the yardstick the others are held to;
//   portable   frames spread over OpenCV's threads, the warp by row tiles
//              with one twelve-channel remap, crop boxes found by a scan that
//              keeps no positions, loops the compiler vectorises;
//   avx2       portable with hand-written AVX2 kernels for the warp's
//              correction and the byte conversion.
// The best one the processor runs is used unless one is forced (for tests
// and benchmarks).
#include <optional>
#include <string>
#include <vector>

namespace orvane::unified {

enum class CompositionPath : int { reference = 0, portable = 1, avx2 = 2 };

const char* composition_path_name(CompositionPath path);
std::optional<CompositionPath> composition_path_from_name(const std::string& name);
// In order, the paths this processor can run.
std::vector<CompositionPath> composition_paths_supported();
// The path in effect.
CompositionPath composition_path();
// Forces `path` (nullopt: back to the best); ValueError for one this
// processor cannot run.
void force_composition_path(std::optional<CompositionPath> path);

}  // namespace orvane::unified
