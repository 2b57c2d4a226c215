// The unified asset pack's host.json: read and checked as a pack opens it,
// its settings integers and stitching layers taken with the archive's arrays
// (small stand-ins here: the archive itself is read by numpy), and the graph
// files it names located.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "unified/errors.h"
#include "unified/assets/pack.h"

namespace {

using namespace orvane::unified;

// One small array per member a pack reads; the stitching layers stop at
// four, as an archive's members do somewhere.
ArrayView member(const std::string& name) {
    static const std::int64_t ints[4] = {3, 1, 4, 1};
    static const double doubles[4] = {0.5, -1.0, 2.0, 0.0};
    static const float floats[4] = {0.25f, -0.5f, 1.0f, 0.0f};
    ArrayView v;
    v.shape = {4};
    if (name.rfind("st_w", 0) == 0 || name.rfind("st_b", 0) == 0) {
        if (name.size() != 5 || name[4] < '0' || name[4] > '3') throw KeyError(name);
        v.dtype = DType::F32, v.data = floats, v.strides = {4};
    } else if (name == "base69" || name == "W" || name == "P" || name == "d" || name == "c") {
        v.dtype = DType::F64, v.data = doubles, v.strides = {8};
    } else if (name == "pca_mu" || name == "pca_V") {
        v.dtype = DType::F32, v.data = floats, v.strides = {4};
    } else {
        v.dtype = DType::I64, v.data = ints, v.strides = {8};
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = orvane::fuzz::scratch_dir();
    orvane::fuzz::write_file(dir + "/host.json", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        auto pack = PackData::open(dir);
        pack->load_arrays(member);
        pack->load_flow(member);
        pack->locate_renderer_graphs();
        for (const char* role : {"enc_trunk", "enc_head", "det", "det_flow", "head_ctx", "head_draw"}) {
            try {
                (void)pack->graph(role);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
