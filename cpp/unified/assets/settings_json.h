#pragma once
// The asset pack's settings as parsed JSON, keys in the order the file gives
// them (as the interpreter's json module keeps them), with the interpreter's
// value rules on them (common/pyrules/json_values.h).
#include <nlohmann/json.hpp>

#include "common/pyrules/json_values.h"

namespace orvane::unified {

using Json = nlohmann::ordered_json;

}  // namespace orvane::unified
