#pragma once
// Whether an audio trunk made for one crop R serves a host R.  A negative
// trunk crop R serves every host; otherwise it must equal each host R exactly.
// Host values are compared as they come (integers, floats, or anything else,
// which never equals an integer).
#include <optional>

#include "unified/assets/settings_json.h"

namespace orvane::unified {

struct NumArg {
    enum Kind { Int, Float, Other } kind = Other;
    long long i = 0;
    double d = 0.0;

    static NumArg of_int(long long v) { return {Int, v, 0.0}; }
    static NumArg of_float(double v) { return {Float, 0, v}; }
    static NumArg other() { return {}; }
    static NumArg of_json(const Json& x);
};

// c == r with Python's exact comparison of an integer and a number.
bool trunk_serves(long long c, const NumArg& r);

// `crop` none stands for the legacy crop R.
bool trunk_exact(std::optional<long long> crop, const NumArg& R, const std::optional<NumArg>& R0);

}  // namespace orvane::unified
