// The IMX table of contents and its members, then the same bytes through the
// bundle reader.
#include <cstdint>
#include <exception>

#include "bundle_reading.h"
#include "fuzz_support.h"
#include "model_host/bundle/imx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::model_host;
    orvane::fuzz::MemFile file(data, size);
    try {
        if (auto toc = read_imx_toc(file.fd(), file.path())) {
            for (const ImxEntry& e : *toc) {
                try {
                    std::string bytes = read_imx_member(file.fd(), e, file.path());
                    if (bytes.size() > e.size || bytes.size() > size) __builtin_trap();
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    orvane::fuzz::read_as_bundle(file.path());
    return 0;
}
