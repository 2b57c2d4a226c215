// Zip member access: the archive's names and every member decompressed and
// checked, then the same bytes through the bundle reader.
#include <cstdint>
#include <exception>

#include "bundle_reading.h"
#include "fuzz_support.h"
#include "model_host/bundle/zip_archive.h"

// Inputs are capped far below this, so every member is read whole.
constexpr std::uint64_t kMemberLimit = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::model_host;
    orvane::fuzz::MemFile file(data, size);
    try {
        if (auto zip = ZipArchive::open(file.path())) {
            const auto names = zip->names();
            for (std::uint64_t i = 0; i < names.size(); ++i) {
                try {
                    (void)zip->read(i, kMemberLimit);
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    orvane::fuzz::read_as_bundle(file.path());
    return 0;
}
