#pragma once
// Settings the local render module binds once, when it loads.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::local::settings {

inline constexpr long kSampleRate = 16000;           // Hz, the PCM every engine takes
inline constexpr double kShortFrac = 0.02;           // share of the expected frames a render may lack
inline constexpr double kDefaultCacheGb = 10.0;      // avatar cache cap, gigabytes of 10^9 bytes
inline constexpr long kEvictMinIdleS = 3600;         // an entry used this recently is never evicted
inline constexpr const char* kServiceCodePattern = "^[A-Z][A-Z0-9]{9}$";
inline constexpr const char* kTmpPattern = "^.+\\.tmp\\.(\\d+)$";
inline constexpr const char* kQuietEnv = "ORVANE_RENDER_QUIET";
inline constexpr const char* kQuietDefault = "10";

// The value of `text` read the way the interpreter's float() reads text:
// surrounding white space, a sign, digits with single underscores between
// them, a decimal point, an exponent, "inf"/"infinity"/"nan" in any case.
// nullopt when the text is not a number (the empty text included).
std::optional<double> parse_float_text(std::string_view text);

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
