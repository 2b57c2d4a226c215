#include "unified/compose/rotation.h"

#include <cmath>

namespace orvane::unified {

void rotvec_to_rotmat(const double* w, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = w[3 * i], y = w[3 * i + 1], z = w[3 * i + 2];
        const double th = std::sqrt((x * x + y * y) + z * z);
        // The cross-product matrix of the vector itself, not of its unit axis:
        // the angle's powers then sit in A and B.
        const double K[3][3] = {{0.0, -z, y}, {z, 0.0, -x}, {-y, x, 0.0}};
        const bool small = th < 1e-8;
        const double ths = small ? 1.0 : th;
        const double A = small ? 1.0 : std::sin(ths) / ths;
        const double B = small ? 0.5 : (1.0 - std::cos(ths)) / (ths * ths);
        double* R = out + 9 * i;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const double kk = (K[r][0] * K[0][c] + K[r][1] * K[1][c]) + K[r][2] * K[2][c];
                R[3 * r + c] = ((r == c ? 1.0 : 0.0) + A * K[r][c]) + B * kk;
            }
        }
    }
}

}  // namespace orvane::unified
