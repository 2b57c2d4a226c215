/*
 * Wires the module's bundle reader, log writer and staging into a BundleIO, and applies the
 * whole-member rule over whichever member_head a BundleIO carries.
 */
#include "model_host/bundle/bundle_io.h"

#include "model_host/bundle/bundle.h"
#include "model_host/bundle/log.h"
#include "model_host/bundle/staging.h"

namespace orvane::model_host {

std::optional<Member> member_bytes(const BundleIO& io, const std::string& bundle,
                                   const std::vector<std::string>& names, std::uint64_t limit) {
    // The bundle path string also names the bundle in the MemberTooLarge message.
    return whole(io.member_head(bundle, names, limit), bundle, limit);
}

BundleIO default_bundle_io(StagedList& staged) {
    BundleIO io;
    io.member_head = [](const std::string& bundle, const std::vector<std::string>& names, std::uint64_t limit) {
        return model_host::member_head(bundle, names, limit);
    };
    io.listing = [](const std::string& bundle) { return model_host::listing(bundle); };
    io.log = [](std::string_view line) { elog(line); };
    // staged is captured by reference, so the list must outlive the returned BundleIO and every
    // call of its stage function.
    io.stage = [&staged](const std::string& bundle, const std::string& nm, const std::string& data) {
        return stage_member(bundle, nm, data, staged);
    };
    return io;
}

}  // namespace orvane::model_host
