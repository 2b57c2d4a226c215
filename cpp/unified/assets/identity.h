#pragma once
// One avatar's identity archive in memory: source keypoint parameters,
// identity and pose vectors, the blink-hazard offset, the eye-closure table
// and cross-eye calibration, the bank's retrieval keys, the bank and eye-bank
// crops, masks, keypoints and features, the crop regions, the source image
// and its cone planes.  Built once, then only read.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "unified/assets/pack.h"
#include "unified/assets/tensor.h"

namespace orvane::unified {

// Keys of the renderer's float32 arrays, in their order.
inline constexpr std::array<const char*, 12> IDENTITY_R_KEYS{
    "g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask", "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x"};

// float(a) of a one-element array of any shape; TypeError otherwise.
double single_value(const ArrayView& v);

struct IdentityData {
    // src
    Tensor<double> kp_c, R, exp, t;
    double scale = 0.0;
    Tensor<float> x_s;
    Tensor<double> idv, pose;
    double shift = 0.0;
    Tensor<double> e_img;
    std::optional<Tensor<double>> xcal_m;
    Tensor<double> bank_key, bank_sd;
    std::optional<Tensor<double>> bank_proj, bank_mu;
    Tensor<float> roi_m, roi_e;
    std::array<Tensor<float>, 12> r;  // in IDENTITY_R_KEYS order
    Tensor<float> planes;

    // Reads the members in the order that fixes which missing one is reported.
    static std::shared_ptr<IdentityData> load(const MemberLookup& member);

    const Tensor<float>& r_at(const std::string& key) const;  // KeyError for an unknown key
};

}  // namespace orvane::unified
