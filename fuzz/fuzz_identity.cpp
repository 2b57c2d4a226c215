// The identity archive's arrays as the unified renderer takes them in: every
// member the identity reads, of any element type, shape and memory layout
// that numpy can hand over, converted and the cone planes computed. (The npz
// container and the .npy headers are numpy's to parse; what reaches the C++
// core is the typed, strided views built here.)
//
// Input: per member, in reading order, a dtype byte, a rank byte, one byte
// per axis and a layout byte; the rest of the input fills the arrays.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "unified/errors.h"
#include "unified/assets/identity.h"

namespace {

using namespace orvane::unified;

constexpr const char* kMembers[] = {"src_kp_c", "src_R", "src_exp", "src_t", "src_scale", "src_x_s",
                                    "idv", "pose", "shift", "e_img", "xcal_m", "bank_key",
                                    "bank_sd", "bank_proj", "bank_mu", "bank_roi", "eb_roi"};

std::size_t item_size(DType t) {
    switch (t) {
        case DType::Bool: case DType::I8: case DType::U8: return 1;
        case DType::I16: case DType::U16: case DType::F16: return 2;
        case DType::I32: case DType::U32: case DType::F32: return 4;
        default: return 8;
    }
}

struct Member {
    std::string name;
    ArrayView view;
};

// A view over `pool` (aligned, big enough for any member) in one of the
// layouts numpy produces: C order, last axis reversed, first axis broadcast,
// Fortran order.
ArrayView make_view(orvane::fuzz::Taker& in, const unsigned char* pool) {
    ArrayView v;
    v.dtype = static_cast<DType>(in.u8() % 12);
    const std::size_t rank = in.u8() % 5;
    for (std::size_t i = 0; i < rank; ++i) v.shape.push_back(in.u8() % 16);
    const int layout = in.u8() % 4;
    const auto item = static_cast<std::ptrdiff_t>(item_size(v.dtype));
    v.strides.assign(rank, 0);
    std::ptrdiff_t st = item;
    if (layout == 3) {
        for (std::size_t i = 0; i < rank; ++i) v.strides[i] = st, st *= static_cast<std::ptrdiff_t>(v.shape[i]);
    } else {
        for (std::size_t i = rank; i-- > 0;) v.strides[i] = st, st *= static_cast<std::ptrdiff_t>(v.shape[i]);
    }
    const unsigned char* first = pool;
    if (layout == 1 && rank > 0 && v.shape.back() > 0) {
        first += (v.shape.back() - 1) * v.strides.back();
        v.strides.back() = -v.strides.back();
    }
    if (layout == 2 && rank > 0) v.strides[0] = 0;
    v.data = first;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::fuzz::Taker in(data, size);
    constexpr std::size_t kPool = 16 * 16 * 16 * 16 * 8;
    static std::vector<std::uint64_t> pool_words(kPool / 8);
    auto* pool = reinterpret_cast<unsigned char*>(pool_words.data());

    std::vector<Member> members;
    for (const char* name : kMembers) members.push_back({name, {}});
    for (const char* name : IDENTITY_R_KEYS) members.push_back({name, {}});
    for (auto& m : members) m.view = make_view(in, pool);
    const std::string_view fill = in.rest().substr(0, kPool);
    if (!fill.empty()) std::memcpy(pool, fill.data(), fill.size());
    orvane::fuzz::replicate(pool, fill.size(), kPool);

    try {
        auto identity = IdentityData::load([&](const std::string& n) {
            for (const auto& m : members)
                if (m.name == n) return m.view;
            throw KeyError(n);
        });
        for (const char* key : IDENTITY_R_KEYS) (void)identity->r_at(key);
    } catch (const std::exception&) {
    }
    return 0;
}
