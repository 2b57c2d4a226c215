#pragma once
// The interpreter's errors that its value rules raise (int() of a value that
// is not an integer, of a type it does not take). A module whose core uses
// these rules has its bindings translate them into ValueError and TypeError.
#include <stdexcept>

namespace orvane::pyrules {

struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace orvane::pyrules
