#pragma once
// Turning an avatar bundle into what the host serves: the model files (the
// combined model, its int8-decoder variant, or a shared encoder followed by
// the identity model), the model name, and the identity's canonical latent.
// A bundle the host cannot serve is refused with one "FATAL: " log line.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_host/bundle/bundle_io.h"
#include "model_host/bundle/q8_variant.h"
#include "model_host/bundle/shared_encoder.h"

namespace orvane::model_host {

inline constexpr size_t CANON_VALUES = 16 * 90 * 52;  // latent channels x plane
// How much of a latent member is read: twice what a latent holds, so that a
// near miss is still counted exactly wherever the member lies.
inline constexpr std::uint64_t CANON_READ_LIMIT = 2 * CANON_VALUES * 4;
inline constexpr const char* SPLIT_NAME = "shared-enc.tflite+identity.tflite";

struct LoadedBundle {
    std::vector<std::string> paths;  // one combined model, or shared encoder then identity model
    std::string name;                // model name for the host's ready log line
    std::vector<float> canon;        // CANON_VALUES values, the host's own copy
};

// A refused bundle. The FATAL line (`what()`, without the log prefix) has
// already been written through the log writer when this is thrown; the host
// ends with `status`.
struct BundleRefused : std::runtime_error {
    explicit BundleRefused(const std::string& line) : std::runtime_error(line) {}
    int status = 3;
};

struct SelectionHooks {
    BundleIO io;
    // The int8-variant choice for a bundle holding the combined model.
    std::function<Q8Choice(const std::string& bundle)> select_q8gd;
    // The base-verification policy, or null when it could not be imported,
    // and the reason (quoted when a two-file bundle is refused for lack of it).
    SharedEncPolicy* policy = nullptr;
    std::string policy_why;
};

// Loads the bundle or throws BundleRefused. Errors that are not refusals
// (a damaged container, a policy error, a staging failure) pass unchanged.
LoadedBundle load_bundle(const std::string& bundle, const std::optional<std::string>& engine,
                         const SelectionHooks& hooks);

}  // namespace orvane::model_host
