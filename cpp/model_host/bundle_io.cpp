/*
 * Builds the default BundleIO callbacks: member lookup, directory listing, logging through elog,
 * and staging into the given StagedList. Each callback forwards to the free function of the same
 * role.
 */
#include "model_host/bundle_io.h"

#include "model_host/bundle.h"
#include "model_host/log.h"
#include "model_host/staging.h"

namespace orvane::model_host {

BundleIO default_bundle_io(StagedList& staged) {
    BundleIO io;
    io.member_bytes = [](const std::string& bundle, const std::vector<std::string>& names)
        -> std::optional<std::pair<std::string, std::string>> {
        std::optional<Member> m = model_host::member_bytes(bundle, names);
        if (!m) return std::nullopt;
        // Unpacks the Member into a (name, data) pair, moving both strings.
        return std::make_pair(std::move(m->name), std::move(m->data));
    };
    io.listing = [](const std::string& bundle) { return model_host::listing(bundle); };
    io.log = [](std::string_view line) { elog(line); };
    // `staged` is captured by reference, so the StagedList must outlive the returned BundleIO and
    // every copy of its stage callback.
    io.stage = [&staged](const std::string& bundle, const std::string& nm, const std::string& data) {
        return stage_member(bundle, nm, data, staged);
    };
    return io;
}

}  // namespace orvane::model_host
