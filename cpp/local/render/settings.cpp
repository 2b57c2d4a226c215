/*
 * Reads the quiet wait from the variable's text, or from the default text when it is unset, and
 * classifies the result.
 */
#include "local/render/settings.h"

#include <cmath>

#include "common/pyrules/numbers.h"

namespace orvane::local::settings {

Quiet quiet_seconds(const std::optional<std::string>& env_value) {
    Quiet q{QuietStatus::Ok, 0.0, env_value.value_or(kQuietDefault)};
    // The text stays in q for the error message; a text that parses to infinity or NaN is
    // NotFinite, and seconds stays 0.0.
    const auto v = pyrules::parse_float(q.text);
    if (!v) {
        q.status = QuietStatus::NotANumber;
    } else if (!std::isfinite(*v)) {
        q.status = QuietStatus::NotFinite;
    } else {
        q.seconds = *v;
    }
    return q;
}

}  // namespace orvane::local::settings
