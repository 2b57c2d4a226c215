// The model host's manifest reading: the int8-decoder variant's binding
// (members_sha256, litert_q8gd and its runtime gate) in a directory bundle
// whose processor gate passes, and the declared shared-encoder base.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "model_host/bundle/bundle.h"
#include "model_host/bundle/q8_variant.h"
#include "model_host/bundle/shared_encoder.h"

namespace {

using namespace orvane::model_host;

// The policy module lies outside; this one reads a declared base the plain
// way (a text value) and has no store.
class PlainPolicy final : public SharedEncPolicy {
public:
    std::string shared_enc_id_repr() override { return "'shared-enc'"; }
    std::optional<std::string> base_sha256_of(const nlohmann::json& deps) override {
        if (deps.is_string()) return deps.get<std::string>();
        return std::nullopt;
    }
    void store_candidates(const std::string&, const std::function<bool(const std::string&)>&) override {}
    bool verify_base(const std::string&, const std::string&) override { return false; }
};

struct Bundle {
    std::string dir, cpuinfo;
    Bundle() {
        dir = orvane::fuzz::scratch_dir() + "/bundle";
        std::filesystem::create_directories(dir);
        orvane::fuzz::write_file(dir + "/" + COMBINED_MEMBER, "combined");
        orvane::fuzz::write_file(dir + "/" + Q8GD_MEMBER, "variant");
        cpuinfo = orvane::fuzz::scratch_dir() + "/cpuinfo";
        orvane::fuzz::write_file(cpuinfo, "processor\t: 0\nflags\t\t: fpu sse2 avx2 avx512_vnni\n");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bundle bundle;
    orvane::fuzz::write_file(bundle.dir + "/manifest.json",
                             std::string_view(reinterpret_cast<const char*>(data), size));
    Q8Choice choice = select_q8gd(bundle.dir, bundle.cpuinfo, [] { return std::optional<std::string>("1.2.3"); });
    if (choice.report.empty()) __builtin_trap();

    BundleIO io;
    io.member_head = [](const std::string& b, const std::vector<std::string>& names, std::uint64_t limit) {
        return member_head(b, names, limit);
    };
    PlainPolicy policy;
    (void)declared_base_sha(bundle.dir, &policy, io);
    return 0;
}
