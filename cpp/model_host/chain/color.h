#pragma once
// Per-channel colour correction carried by an avatar bundle in `color.json`:
// either a table per channel (R, G, B rows of 256 bytes) or a gain and bias
// per channel.  Both kinds map each 8-bit channel value to another one, so a
// correction also keeps that mapping as a 3 x 256 table (`table`), which is
// what the frame conversion applies; it equals `apply` byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::model_host {

inline constexpr const char* COLOR_MEMBER = "color.json";
inline constexpr const char* COLOR_ENV = "ONDREL2_COLOR_CORRECT";
inline constexpr const char* COLOR_LOG_PREFIX = "colour-correct:";

struct ColorCorrect {
    std::string kind;                           // "lut"; any other kind is gain and bias
    std::array<std::uint8_t, 768> lut{};        // rows R, G, B (kind "lut")
    std::array<float, 3> gain{};                // R, G, B (other kinds)
    std::array<float, 3> bias{};                // R, G, B (other kinds)
    std::string source;                         // where it came from, for messages
    std::array<std::uint8_t, 768> table{};      // the effect of either kind, rows R, G, B

    bool is_lut() const { return kind == "lut"; }

    static ColorCorrect make_lut(const std::uint8_t* lut768, std::string source = {});
    // A gain or bias that is not finite maps the value through the pixel
    // rule's NaN handling (to 0); parsed corrections never hold one.
    static ColorCorrect make_gain_bias(const float* gain3, const float* bias3, std::string source = {},
                                       std::string kind = "gain_bias");

    // Interleaved RGB888 pixels in -> out (may be the same memory).
    void apply(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n_pixels) const;
    // Summary for the applied report.
    std::string describe() const;
    // Lowercase hex SHA-256 of the table's 768 bytes, or of the gains then the
    // biases as little-endian binary32 (24 bytes).
    std::string sha256_hex() const;
};

struct ColorParse {
    std::optional<ColorCorrect> cc;  // set on success
    std::string message;             // success message, or the reason for refusing
};

// `raw` is the member's bytes, or nullopt when the bundle has none.  Faults in
// the content come back as a reason; nothing throws for them.
ColorParse parse_color_correct(const std::optional<std::string_view>& raw, const std::string& source = {});
// For a value that is already parsed (a mapping given by a caller).
ColorParse parse_color_correct_value(const nlohmann::json& value, const std::string& source = {});

// False when ONDREL2_COLOR_CORRECT (trimmed, lower-cased) is 0, false, no or
// off.  Read on every call.
bool color_enabled();

struct ColorLoad {
    std::optional<ColorCorrect> cc;
    std::string report;  // one line, starting with COLOR_LOG_PREFIX
};

// Reads `color.json` of the bundle through `read_member` (bytes, or nullopt
// when absent; its errors propagate) unless the switch is off.
using ColorMemberReader = std::function<std::optional<std::string>(const std::string& bundle)>;
ColorLoad load_color_correct(const std::string& bundle, const ColorMemberReader& read_member);
// The same, reading the member with the bundle reader (member_bytes); its
// errors propagate.
ColorLoad load_color_correct(const std::string& bundle);

}  // namespace orvane::model_host
