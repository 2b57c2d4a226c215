#pragma once
// The bundle reader's path-level calls over one file, as the model host makes
// them: kind test, listing, and member lookup by base name. Shared by the IMX
// and zip targets; every refusal is an exception the host reports.
#include <exception>
#include <string>

#include "model_host/bundle/bundle.h"

namespace orvane::fuzz {

inline void read_as_bundle(const std::string& path) {
    using namespace orvane::model_host;
    auto attempt = [](auto&& read) {
        try {
            (void)read();
        } catch (const std::exception&) {
        }
    };
    attempt([&] { return bundle_kind(path); });
    attempt([&] { return listing(path); });
    attempt([&] { return member_bytes(path, {"canon.bin", "canon.f32", "manifest.json", "color.json"}); });
}

}  // namespace orvane::fuzz
