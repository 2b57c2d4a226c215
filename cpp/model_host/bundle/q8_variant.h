#pragma once
// Choice of the int8-decoder variant of the combined model. A directory
// bundle may carry combined_litert_q8gd.tflite beside combined_litert.tflite;
// it is served only when the switch allows it, the processor has an int8
// dot-product instruction set, the manifest binds it to this very combined
// model, the LiteRT runtime is the one it was gated on and its bytes hash to
// the declared digest. The gates run cheapest first; the choice never fails,
// every refusal or error ends in the combined model and a one-line report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::model_host {

inline constexpr const char* COMBINED_MEMBER = "combined_litert.tflite";
inline constexpr const char* Q8GD_MEMBER = "combined_litert_q8gd.tflite";
inline constexpr const char* Q8GD_HEADER_KEY = "litert_q8gd";
inline constexpr const char* Q8GD_ENV = "ONDREL2_Q8GD";
inline constexpr const char* Q8GD_LOG = "[q8gd]";
inline constexpr const char* INT8_DOT_FLAGS[] = {"avx512_vnni", "avx_vnni"};
inline constexpr const char* DEFAULT_CPUINFO = "/proc/cpuinfo";
inline constexpr size_t Q8GD_HASH_BLOCK = 4194304;

// The first of INT8_DOT_FLAGS on the first "flags" line of `cpuinfo`, or none
// (also when the file cannot be read or has no such line). A "flags" line
// without ":" throws TypedError("IndexError"), undecodable text
// TypedError("UnicodeDecodeError").
std::optional<std::string> int8_dot_isa(const std::filesystem::path& cpuinfo = DEFAULT_CPUINFO);

struct Q8Bound {
    nlohmann::json digest;  // the variant's declared digest; null when not bound
    std::string reason;     // "bound" or why not
};
// Whether the manifest binds the variant to the combined model. Throws
// TypedError("AttributeError") when a level that must be an object is
// another non-empty value.
Q8Bound q8gd_bound(const nlohmann::json& manifest);

struct GateResult {
    bool ok;
    std::string reason;
};
// The manifest's runtime gate against the running LiteRT version (none when
// it cannot be read). Versions are compared as exact text.
GateResult q8gd_runtime_ok(const nlohmann::json& manifest, const std::optional<std::string>& running);

struct Q8Choice {
    std::optional<std::string> path;  // the variant file, used in place
    std::string report;               // empty when the variant does not apply
};
using RuntimeVersionFn = std::function<std::optional<std::string>()>;

// The whole decision. `running` is asked only once every cheaper gate has
// passed. ONDREL2_Q8GD is read at each call. Errors become the report; only
// a ForeignAbort thrown by `running` passes.
Q8Choice select_q8gd(const std::string& bundle, const std::filesystem::path& cpuinfo,
                     const RuntimeVersionFn& running);

}  // namespace orvane::model_host
