/*
 * Reads an environment variable at each call, telling an unset variable apart from an empty one.
 */
#include "common/env.h"

#include <cstdlib>

namespace orvane {

std::optional<std::string> env_get(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace orvane
