#pragma once
// Pairing an identity model with the shared encoder it was cut against. The
// bundle declares its base encoder's SHA-256; the encoder is looked for by
// that content: content-store entries are trusted by name, every other
// candidate is verified by the base-verification policy. What a declared base
// is, where the store lies and how a file is verified belong to the policy.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model_host/bundle/bundle_io.h"

namespace orvane::model_host {

inline constexpr const char* SHARED_ENC_MEMBER = "shared-enc.tflite";
inline constexpr const char* ENGINES_ROOT = "~/.orvane/engines";
inline constexpr const char* SHARED_ENC_PLACE_ENVS[] = {"ONDREL2_SHARED_ENC", "ONDREL2_ENGINE_DIR", "ONDREL2_ANE_ENGINE"};
inline constexpr const char* NAME_TRUSTED = "name-trusted";

// The base-verification policy. Errors it throws pass through the search.
class SharedEncPolicy {
public:
    virtual ~SharedEncPolicy() = default;
    // The policy's SHARED_ENC_ID in its quoted printable form.
    virtual std::string shared_enc_id_repr() = 0;
    // The declared base SHA-256 from the manifest's "dependencies" value
    // (null when the key is absent), or none.
    virtual std::optional<std::string> base_sha256_of(const nlohmann::json& dependencies) = 0;
    // The content store's candidates for `want`, in the order to try them,
    // handed to `visit` until it returns true.
    virtual void store_candidates(const std::string& want, const std::function<bool(const std::string&)>& visit) = 0;
    // Whether the file's bytes hash to `want`.
    virtual bool verify_base(const std::string& path, const std::string& want) = 0;
};

// The declared base SHA-256 of the bundle, or none: no policy, no manifest,
// a manifest that cannot be read or parsed, or an error in the policy.
std::optional<std::string> declared_base_sha(const std::string& bundle, SharedEncPolicy* policy, const BundleIO& io);

struct EncResolution {
    std::optional<std::string> path;  // the shared encoder file, or none
    std::string how;                  // where it came from, or why nothing was found
};

// The search, in order: content store (non-empty `want` only, unhashed), the
// bundle's own copy, `engine`, the places named by ONDREL2_SHARED_ENC,
// ONDREL2_ENGINE_DIR and ONDREL2_ANE_ENGINE, and every entry of
// ~/.orvane/engines holding shared-enc.tflite in name order. With `want` set,
// candidates after the store count only when the policy verifies them.
EncResolution resolve_shared_enc(const std::string& bundle, const std::optional<std::string>& engine,
                                 const std::optional<std::string>& want, SharedEncPolicy& policy,
                                 const BundleIO& io);

}  // namespace orvane::model_host
