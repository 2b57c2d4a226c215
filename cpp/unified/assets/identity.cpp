/*
 * Loads one identity archive into an IdentityData by asking the member lookup for each named array
 * and converting it to a typed tensor, or to a single double for scale and shift. Three arrays are
 * optional and are stored only when their member is non-empty. The twelve renderer arrays are read
 * in IDENTITY_R_KEYS order, and the cone planes are derived from the first of them, so r must be
 * filled before planes is computed. r_at maps a key back to its slot by a linear search.
 */
#include "unified/assets/identity.h"

#include "unified/assets/cone.h"
#include "unified/errors.h"

namespace orvane::unified {

double single_value(const ArrayView& v) {
    // Any shape with exactly one element passes, for example (1, 1).
    if (v.size() != 1) throw TypeError("only length-1 arrays can be converted to Python scalars");
    return convert<double>(v).data[0];
}

std::shared_ptr<IdentityData> IdentityData::load(const MemberLookup& member) {
    auto d = std::make_shared<IdentityData>();
    d->kp_c = convert<double>(member("src_kp_c"));
    d->R = convert<double>(member("src_R"));
    d->exp = convert<double>(member("src_exp"));
    d->t = convert<double>(member("src_t"));
    d->scale = single_value(member("src_scale"));
    d->x_s = convert<float>(member("src_x_s"));
    d->idv = convert<double>(member("idv"));
    d->pose = convert<double>(member("pose"));
    d->shift = single_value(member("shift"));
    d->e_img = convert<double>(member("e_img"));
    {
        auto v = member("xcal_m");
        // An empty member leaves the optional unset rather than holding an empty tensor.
        if (v.size() > 0) d->xcal_m = convert<double>(v);
    }
    d->bank_key = convert<double>(member("bank_key"));
    d->bank_sd = convert<double>(member("bank_sd"));
    for (auto [name, slot] : {std::pair{"bank_proj", &d->bank_proj}, std::pair{"bank_mu", &d->bank_mu}}) {
        auto v = member(name);
        if (v.size() > 0) *slot = convert<double>(v);
    }
    d->roi_m = convert<float>(member("bank_roi"));
    d->roi_e = convert<float>(member("eb_roi"));
    for (std::size_t i = 0; i < IDENTITY_R_KEYS.size(); ++i) d->r[i] = convert<float>(member(IDENTITY_R_KEYS[i]));
    // Built from r[0], the "g_src" array, which cone requires to have four axes.
    d->planes = cone(d->r[0].view());
    return d;
}

const Tensor<float>& IdentityData::r_at(const std::string& key) const {
    for (std::size_t i = 0; i < IDENTITY_R_KEYS.size(); ++i)
        if (key == IDENTITY_R_KEYS[i]) return r[i];
    throw KeyError(key);
}

}  // namespace orvane::unified
