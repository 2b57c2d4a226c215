/*
 * Resolves an avatar bundle into the model paths, model name and canon latent that load_bundle
 * returns, or refuses it with one logged FATAL line. load_bundle reads and decodes the latent
 * first, then looks for the combined model member, then the identity member, and lists the bundle
 * only when neither is present, to word its refusal. The combined path asks the hooks for an int8
 * variant and otherwise stages the member itself. The split path, load_split, needs the hooks'
 * base-verification policy to find the shared encoder the identity was cut against before it
 * stages the identity. Every refusal goes through refuse, which logs the line before throwing
 * BundleRefused.
 */
#include "model_host/bundle/bundle_loading.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/pyrules/repr.h"
#include "common/pyrules/utf8.h"
#include "model_host/bundle/bundle.h"

namespace orvane::model_host {
namespace {

const std::string kIdentity = "identity.tflite";

// Logs first and throws second, so the FATAL line is already written by the time any caller
// catches BundleRefused; marked noreturn so callers can use it as the last statement of a path
// that returns a value.
[[noreturn]] void refuse(const SelectionHooks& hooks, const std::string& line) {
    hooks.io.log(line);
    throw BundleRefused(line);
}

std::vector<float> decode_canon(const Member& latent, const SelectionHooks& hooks) {
    // The latent's length is checked before its bytes are needed: a member too
    // long to hold one was not even read whole.
    const std::string expected = std::to_string(CANON_VALUES);
    // When latent.cut is set, the length comes from latent.size rather than from the bytes held;
    // with cut set and no size known, the member is refused as longer than CANON_READ_LIMIT / 4 =
    // 149760 floats.
    if (latent.cut && !latent.size)
        refuse(hooks, "FATAL: canon.bin has more than " + std::to_string(CANON_READ_LIMIT / 4) +
                          " floats, expected " + expected);
    // Both counts are bytes; for example 299521 bytes fails the whole-float test (remainder 1),
    // and 299524 bytes passes it but gives 74881 floats against the expected 74880.
    const std::uint64_t bytes = latent.cut ? *latent.size : latent.data.size();
    // A length that is not a whole number of floats is a bad latent like any
    // other: refused, not a crash of the loader.
    if (bytes % 4 != 0)
        refuse(hooks, "FATAL: canon.bin has " + std::to_string(bytes) +
                          " bytes, not a whole number of floats, expected " + expected);
    const std::uint64_t n = bytes / 4;
    if (n != CANON_VALUES)
        refuse(hooks, "FATAL: canon.bin has " + std::to_string(n) + " floats, expected " + expected);
    // canon is sized from n, which at this point equals CANON_VALUES, and the copy fills it from
    // the member's bytes as they were read.
    std::vector<float> canon(n);
    std::memcpy(canon.data(), latent.data.data(), latent.data.size());
    // The latent is taken to be little-endian, so a big-endian host reverses each 4-byte value;
    // for example 1.0f arrives as bytes 00 00 80 3F, reads as 0x0000803F, and the swap restores
    // 0x3F800000.
    if constexpr (std::endian::native == std::endian::big) {
        for (float& v : canon) {
            auto u = std::bit_cast<std::uint32_t>(v);
            u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
            v = std::bit_cast<float>(u);
        }
    }
    return canon;
}

// Returns the text after the last '/', or the whole string when there is none; it names the model
// when an int8 variant path is chosen.
std::string file_name_of(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds the two-model result: the engine's shared encoder path first, then the staged identity
// model, named SPLIT_NAME and carrying the decoded canon.
LoadedBundle load_split(const std::string& bundle, const std::optional<std::string>& engine,
                        const std::string& identity_bytes, std::vector<float> canon, const SelectionHooks& hooks) {
    // Checked before anything else, because without the policy neither the declared base nor the
    // encoder resolution can be computed.
    if (hooks.policy == nullptr)
        refuse(hooks,
               "FATAL: " + bundle +
                   " is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy) "
                   "— searched the repo tools/ dir and this host's own directory (" +
                   hooks.policy_why +
                   "). Without it the base pairing cannot be verified, and an unverified pairing renders a "
                   "different face with no error. Vendor tools/shared_enc_dep beside this host in the engine "
                   "artifact. (The combined-member path does not need it and is unaffected.)");
    SharedEncPolicy& policy = *hooks.policy;
    const std::optional<std::string> want = declared_base_sha(bundle, &policy, hooks.io);
    // Only whether the bundle carries its own shared encoder matters here; the bytes are read
    // under MODEL_MEMBER_LIMIT and then dropped.
    const bool own_copy = member_bytes(hooks.io, bundle, {SHARED_ENC_MEMBER}, MODEL_MEMBER_LIMIT).has_value();
    // An empty declared value still counts as declared at this point; it is only later that it is
    // treated like no declaration.
    if (!want && !own_copy)
        refuse(hooks, "FATAL: " + bundle +
                          " carries identity.tflite (the two-artifact split's DELTA half) and declares no " +
                          policy.shared_enc_id_repr() +
                          " base in its manifest dependencies[], and carries no shared-enc.tflite of its own. "
                          "There is no way to tell which shared-enc.tflite it was cut against, and the wrong one "
                          "renders a DIFFERENT FACE with no error (measured 2026-09-01: 181 of 181 frames wrong, "
                          "silently). Re-emit the container with tools/imx_from_bundle, which stamps the base "
                          "content address.");

    const EncResolution enc = resolve_shared_enc(bundle, engine, want, policy, hooks.io);
    // With a non-empty declared sha, the refusal names the content address and the store layouts;
    // otherwise it lists the ways to supply an engine encoder.
    if (!enc.path) {
        if (want && !want->empty())
            refuse(hooks, "FATAL: " + bundle + " was cut against shared-enc.tflite sha256=" + *want +
                              " and that base is NOT on this machine. Resolution: " + enc.how +
                              ". Put it in the content store (${ORVANE_DEPS_DIR} or ~/.orvane/deps, as <store>/" +
                              *want + " or <store>/" + want->substr(0, 2) + "/" + *want +
                              "), or pass --engine <dir|.engine> holding exactly that base. A base with the right "
                              "NAME and the wrong CONTENT is refused here on purpose.");
        refuse(hooks, "FATAL: " + bundle +
                          " carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. "
                          "Provide it via --engine <dir|.engine>, ONDREL2_SHARED_ENC=<file>, or install the linux "
                          "engine (`orvane engine install linux`) into ~/.orvane/engines/.");
    }

    // The identity is staged only after the encoder is resolved, so a refused split leaves nothing
    // staged.
    const std::string id_file = hooks.io.stage(bundle, kIdentity, identity_bytes);
    if (want && !want->empty()) {
        const std::string shortsha(pyrules::first_chars(*want, 12));
        // rfind with position 0 is a prefix test: a resolution description starting with
        // NAME_TRUSTED means the base was accepted by its content-address name without rehashing.
        if (enc.how.rfind(NAME_TRUSTED, 0) == 0)
            hooks.io.log("two-artifact split: base sha256=" + shortsha +
                         "… resolved by CONTENT ADDRESS (name-trusted, NOT re-hashed, per dependency_resolver) via " +
                         enc.how);
        else
            hooks.io.log("two-artifact split: base sha256=" + shortsha + "… VERIFIED (bytes hashed) via " + enc.how);
    } else {
        hooks.io.log("two-artifact split: base UNVERIFIED (artifact declares no " + policy.shared_enc_id_repr() +
                     " dependency; using the bundle's own copy) — re-emit with tools/imx_from_bundle to bind it");
    }
    hooks.io.log("two-artifact split: enc=" + *enc.path + " + id=" + id_file);
    return {{*enc.path, id_file}, SPLIT_NAME, std::move(canon)};
}

}  // namespace

LoadedBundle load_bundle(const std::string& bundle, const std::optional<std::string>& engine,
                         const SelectionHooks& hooks) {
    // The latent comes first: a bundle without a usable one is refused for
    // that, whatever models it carries.
    auto latent = hooks.io.member_head(bundle, {"canon.bin", "canon.f32"}, CANON_READ_LIMIT);
    if (!latent)
        refuse(hooks, "FATAL: no canon.bin in " + bundle + " (per-identity canon latent required)");
    std::vector<float> canon = decode_canon(*latent, hooks);
    // The raw latent bytes are freed here, before the model members are read.
    latent.reset();

    // The combined model wins when present, even if the bundle also holds identity.tflite.
    if (auto combined = member_bytes(hooks.io, bundle, {COMBINED_MEMBER}, MODEL_MEMBER_LIMIT)) {
        const Q8Choice q8 = hooks.select_q8gd(bundle);
        if (!q8.report.empty()) hooks.io.log(q8.report);
        // An int8 variant chosen by the hook replaces the combined member, and its file name
        // becomes the model name.
        if (q8.path) return {{*q8.path}, file_name_of(*q8.path), std::move(canon)};
        return {{hooks.io.stage(bundle, combined->name, combined->data)}, COMBINED_MEMBER, std::move(canon)};
    }

    if (auto identity = member_bytes(hooks.io, bundle, {kIdentity}, MODEL_MEMBER_LIMIT))
        return load_split(bundle, engine, identity->data, std::move(canon), hooks);

    // Collects every .tflite member that fits neither renderer shape; shared-enc.tflite is left
    // out because, without identity.tflite, it cannot render alone.
    std::vector<std::string> odd;
    for (const std::string& name : hooks.io.listing(bundle)) {
        if (!ends_with(name, ".tflite")) continue;
        if (name == COMBINED_MEMBER || name == kIdentity || name == SHARED_ENC_MEMBER) continue;
        odd.push_back(name);
    }
    // Sorted so that the refusal text is the same whatever order the listing gives.
    std::sort(odd.begin(), odd.end());
    if (!odd.empty())
        refuse(hooks, "FATAL: " + bundle + " carries UNEXPECTED tflite member(s) " + pyrules::list_repr(odd) +
                          " and none of the contract renderers. ondrel-2 names exactly two renderer shapes: " +
                          COMBINED_MEMBER +
                          ", OR identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: "
                          "re-pack the member under its contract name.");
    refuse(hooks, "FATAL: no LiteRT tflite member in " + bundle + " (expected " + COMBINED_MEMBER +
                      ", OR identity.tflite + an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is "
                      "not wired in v1)");
}

}  // namespace orvane::model_host
