/*
 * Decides whether an audio trunk's crop R serves a host's R values, comparing an integer against a
 * JSON number exactly. of_json sorts a JSON value into integer, float or other. trunk_serves tests
 * one value, and trunk_exact requires both host values to pass.
 */
#include "unified/assets/trunk.h"

#include <cmath>

#include "unified/constants.h"

namespace orvane::unified {

NumArg NumArg::of_json(const Json& x) {
    switch (x.type()) {
        // A JSON boolean counts as the integer 0 or 1, so true matches a crop of 1.
        case Json::value_t::boolean: return of_int(x.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer: return of_int(x.get<long long>());
        case Json::value_t::number_float: return of_float(x.get<double>());
        default: return other();
    }
}

bool trunk_serves(long long c, const NumArg& r) {
    if (c < 0) return true;
    switch (r.kind) {
        case NumArg::Int: return c == r.i;
        case NumArg::Float: {
            // Exact: a float equals an integer only when it is that integer.
            double t = std::trunc(r.d);
            // 2.0 matches crop 2 and 2.5 matches nothing. Infinity, NaN and floats outside the
            // int64 range never match.
            if (t != r.d || !(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
            return static_cast<long long>(t) == c;
        }
        default: return false;
    }
}

bool trunk_exact(std::optional<long long> crop, const NumArg& R, const std::optional<NumArg>& R0) {
    const long long c = crop ? *crop : LEGACY_TRUNK_CROP_R;
    if (!trunk_serves(c, R)) return false;
    // Without R0, R is tested twice, so the result rests on R alone.
    return trunk_serves(c, R0 ? *R0 : R);
}

}  // namespace orvane::unified
