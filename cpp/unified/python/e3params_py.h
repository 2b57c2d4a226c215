#pragma once
// The Python class E3Params keeps, beside its plain attributes, the numeric
// fields in C++ form for the blink model's core.
#include <nanobind/nanobind.h>

#include "unified/eyes/blink_params.h"

namespace orvane::unified::py {

struct E3ParamsPy {
    E3Params core;
    // aw as integer pairs is filled only when every window is a pair of
    // integers; the blink model refuses the others when it unpacks them.
    bool aw_pairs = false;
};

// The C++ fields of an E3Params object; nullptr for any other object.
const E3ParamsPy* e3params_of(nanobind::handle obj);

}  // namespace orvane::unified::py
