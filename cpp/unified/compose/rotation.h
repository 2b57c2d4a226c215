#pragma once
// Rotation vectors (axis times angle, radians) to rotation matrices by
// Rodrigues' formula.  Below a norm of 1e-8 the series I + K + K^2/2 stands in
// for the exact matrix, so a zero vector gives the identity without a 0/0.
#include <cstddef>

namespace orvane::unified {

// `n` consecutive (x, y, z) vectors in `w`; `out` receives n row-major 3 x 3
// matrices, each turning a column vector v as R * v.
void rotvec_to_rotmat(const double* w, std::size_t n, double* out);

}  // namespace orvane::unified
