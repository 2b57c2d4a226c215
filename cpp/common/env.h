#pragma once
// Environment settings are read at each use, never cached, so that a caller
// (or a test) can change them between calls.
#include <optional>
#include <string>

namespace orvane {

// The variable's value, or nullopt when it is not set (an empty value is set).
std::optional<std::string> env_get(const char* name);

}  // namespace orvane
