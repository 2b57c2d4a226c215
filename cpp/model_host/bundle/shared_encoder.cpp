/*
 * Finds the shared encoder a bundle was cut against. declared_base_sha reads the bundle manifest's
 * "dependencies" and asks the policy for the declared digest; resolve_shared_enc then tries the
 * content store, the bundle's own copy and outside places in turn. A Search object holds the
 * wanted digest, runs each candidate through the policy's verify_base and collects a note for
 * every mismatch, which becomes the reason when nothing is found. Members inside containers are
 * staged to files through BundleIO before they are verified.
 */
#include "model_host/bundle/shared_encoder.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/env.h"
#include "common/json_bounded.h"
#include "common/paths.h"
#include "model_host/bundle/bundle.h"

namespace orvane::model_host {

std::optional<std::string> declared_base_sha(const std::string& bundle, SharedEncPolicy* policy, const BundleIO& io) {
    if (policy == nullptr) return std::nullopt;
    // Whatever goes wrong here means the bundle declares nothing usable; the
    // caller then insists on the bundle's own copy or refuses.
    try {
        // A bundle without manifest.json declares nothing; the size limit keeps a large member
        // from being read whole.
        auto member = member_bytes(io, bundle, {"manifest.json"}, JSON_MEMBER_LIMIT);
        if (!member) return std::nullopt;
        const auto manifest = parse_json_bounded<nlohmann::json>(member->data);
        if (!manifest.is_object()) return std::nullopt;
        auto it = manifest.find("dependencies");
        // An absent "dependencies" key is passed as JSON null so the policy decides what that
        // means.
        return policy->base_sha256_of(it == manifest.end() ? nlohmann::json(nullptr) : *it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// One search: the wanted digest and the notes of candidates that failed it.
class Search {
public:
    // Holds references to want and policy, so both must outlive the search; here they are
    // arguments of resolve_shared_enc.
    Search(const std::optional<std::string>& want, SharedEncPolicy& policy) : want_(want), policy_(policy) {}

    // With no wanted digest every candidate is accepted unverified; otherwise a mismatch is noted
    // with how it was found.
    bool ok(const std::string& p, const std::string& how) {
        if (!want_) return true;
        if (policy_.verify_base(p, *want_)) return true;
        notes_.push_back(p + " (" + how + "): sha mismatch");
        return false;
    }

    // Mismatches are joined by "; " in the order they were tried.
    std::string why() const {
        if (notes_.empty()) return "no candidate found";
        std::string out;
        for (size_t i = 0; i < notes_.size(); ++i) out += (i ? "; " : "") + notes_[i];
        return out;
    }

private:
    const std::optional<std::string>& want_;
    SharedEncPolicy& policy_;
    std::vector<std::string> notes_;
};

// Order of trial: engine, then each environment variable in SHARED_ENC_PLACE_ENVS order, then the
// engines root entries; empty values are dropped.
std::vector<std::string> candidate_places(const std::optional<std::string>& engine) {
    std::vector<std::string> places;
    if (engine && !engine->empty()) places.push_back(*engine);
    for (const char* var : SHARED_ENC_PLACE_ENVS) {
        auto v = env_get(var);
        if (v && !v->empty()) places.push_back(*v);
    }
    const std::string root = expand_home(ENGINES_ROOT);
    if (is_dir(root)) {
        // Listing errors (a root that cannot be read) are the caller's.
        std::vector<std::string> names;
        // A root that exists but cannot be listed throws filesystem_error out of
        // resolve_shared_enc.
        for (const auto& entry : std::filesystem::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        // Names are sorted by byte order so the trial order does not depend on the directory's
        // listing order.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            std::string p = path_join(path_join(root, name), SHARED_ENC_MEMBER);
            if (is_file(p)) places.push_back(std::move(p));
        }
    }
    return places;
}

std::string file_name_of(const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

EncResolution resolve_shared_enc(const std::string& bundle, const std::optional<std::string>& engine,
                                 const std::optional<std::string>& want, SharedEncPolicy& policy,
                                 const BundleIO& io) {
    Search search(want, policy);

    // A content-store entry is named by its digest and trusted by that name.
    if (want && !want->empty()) {
        std::optional<std::string> hit;
        // The visitor stops the store at its first candidate that exists as a file; that one is
        // used without hashing.
        policy.store_candidates(*want, [&](const std::string& p) {
            if (!is_file(p)) return false;
            hit = p;
            return true;
        });
        if (hit) return {hit, std::string(NAME_TRUSTED) + " content store " + *hit};
    }

    // The bundle's own copy is staged first, since a bundle that is not a directory holds it only
    // as a member.
    if (auto own = member_bytes(io, bundle, {SHARED_ENC_MEMBER}, MODEL_MEMBER_LIMIT)) {
        std::string file = io.stage(bundle, own->name, own->data);
        if (search.ok(file, "co-located in the bundle")) return {file, "co-located in " + bundle};
    }

    for (const std::string& place : candidate_places(engine)) {
        if (place.empty()) continue;
        if (is_dir(place)) {
            const std::string file = path_join(place, SHARED_ENC_MEMBER);
            if (is_file(file) && search.ok(file, "engine dir")) return {file, "engine dir " + place};
        } else if (is_file(place)) {
            // A file named shared-enc.tflite is taken as the encoder itself; any other file is
            // opened as a container holding it.
            if (file_name_of(place) == SHARED_ENC_MEMBER) {
                if (search.ok(place, "explicit file")) return {place, "explicit file " + place};
                continue;
            }
            // A container without the member is skipped silently and adds no note.
            auto member = member_bytes(io, place, {SHARED_ENC_MEMBER}, MODEL_MEMBER_LIMIT);
            if (!member) continue;
            const std::string staged = io.stage(place, member->name, member->data);
            const std::string label = "container " + place;
            if (search.ok(staged, label)) return {staged, label};
        }
    }
    // Reaching here means no place yielded an accepted file; the reason lists mismatches or says
    // none was found.
    return {std::nullopt, search.why()};
}

}  // namespace orvane::model_host
