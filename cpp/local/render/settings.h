#pragma once
// Settings the local render module binds once, when it loads.
#include <optional>
#include <string>

namespace orvane::local::settings {

inline constexpr long kSampleRate = 16000;           // Hz, the PCM every engine takes
inline constexpr double kShortFrac = 0.02;           // share of the expected frames a render may lack
inline constexpr double kDefaultCacheGb = 10.0;      // avatar cache cap, gigabytes of 10^9 bytes
inline constexpr long kEvictMinIdleS = 3600;         // an entry used this recently is never evicted
inline constexpr const char* kServiceCodePattern = "^[A-Z][A-Z0-9]{9}$";
inline constexpr const char* kTmpPattern = "^.+\\.tmp\\.(\\d+)$";
inline constexpr const char* kQuietEnv = "ORVANE_RENDER_QUIET";
inline constexpr const char* kQuietDefault = "10";

enum class QuietStatus { Ok, NotANumber, NotFinite };

struct Quiet {
    QuietStatus status;
    double seconds;     // meaningful when status is Ok
    std::string text;   // the text that was read, for the error message
};

// How long the session adapter waits with no frame before it ends a render.
// `env_value` is the variable's value, nullopt when unset ("10" then; an
// empty value is set, and not a number).  An infinite or NaN wait could hold
// a render for ever, so it is refused like any other unusable value.
Quiet quiet_seconds(const std::optional<std::string>& env_value);

}  // namespace orvane::local::settings
