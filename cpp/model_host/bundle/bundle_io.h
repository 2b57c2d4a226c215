#pragma once
// What model selection needs of the bundle reader, the staging of model
// files and the log writer, gathered so that the selection logic can be
// driven over real bundles in the host and over small stand-ins in tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::model_host {

struct Member;

struct BundleIO {
    // The first wanted base name the bundle holds, read no further than
    // `limit` bytes (a longer member comes back cut, without its bytes).
    std::function<std::optional<Member>(const std::string& bundle, const std::vector<std::string>& names,
                                        std::uint64_t limit)>
        member_head;
    // Base names the bundle holds, duplicates included.
    std::function<std::vector<std::string>(const std::string& bundle)> listing;
    // A file path holding the member: the member itself in a directory
    // bundle, else a staged model file listed for removal.
    std::function<std::string(const std::string& bundle, const std::string& nm, const std::string& data)> stage;
    // One log line.
    std::function<void(std::string_view)> log;
};

// The member whole through io.member_head: one past `limit` throws
// MemberTooLarge.
std::optional<Member> member_bytes(const BundleIO& io, const std::string& bundle,
                                   const std::vector<std::string>& names, std::uint64_t limit);

class StagedList;

// The module's own bundle reader, log writer and staging, which lists the
// files it stages in `staged`.
BundleIO default_bundle_io(StagedList& staged);

}  // namespace orvane::model_host
