#pragma once
// Cone planes of an image stack: the image followed by its second differences
// along x, along y, and along x of those along y, on the image padded by one
// edge-replicated pixel on each side.  N x C x H x W in, N x 4C x H x W out.
#include <cstddef>

#include "unified/assets/tensor.h"

namespace orvane::unified {

// Float32 input: every operation in float32, in the order
// (before - 2 * centre) + after.
Tensor<float> cone(const float* P, std::size_t N, std::size_t C, std::size_t H, std::size_t W);
// Wider input: the same arithmetic in float64, rounded to float32 at the end.
Tensor<float> cone(const double* P, std::size_t N, std::size_t C, std::size_t H, std::size_t W);
// Any element type; float32 input keeps float32 arithmetic, float16 input
// float16 arithmetic, everything else float64.  ValueError unless 4-D.
Tensor<float> cone(const ArrayView& P);

}  // namespace orvane::unified
