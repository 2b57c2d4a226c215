#pragma once
// Choosing the engine for an avatar: the engine-id families, the tests that
// come before them (service avatar codes, missing paths) and how an error
// raised while an engine is built becomes a public error.
#include <array>
#include <string>
#include <string_view>

namespace orvane::local::engine_choice {

// Engine ids by the engine that serves them, tested in this order.
inline constexpr std::array<std::string_view, 2> kSessionIds{"pellar2-light", "pellar2-golden"};
inline constexpr std::array<std::string_view, 1> kFixtureIds{"pellar1"};
inline constexpr std::array<std::string_view, 1> kLitertIds{"ondrel2"};
inline constexpr std::array<std::string_view, 1> kUnifiedIds{"pellar2-unified"};

// The id of an avatar that carries no manifest.
inline constexpr std::string_view kNoManifestId = "pellar1";

// Messages of open() (texts the user reads).
inline constexpr std::string_view kTypePrefix = "open() takes the path of an avatar; got ";
inline constexpr std::string_view kEmptySource = "open() needs an avatar to open";
inline constexpr std::string_view kNoAvatarAt = "no avatar at ";
inline constexpr std::string_view kServiceCode1 =
    " names an avatar held by the service, and this package renders an avatar that is on "
    "this machine. Run `python -m orvane render ";
inline constexpr std::string_view kServiceCode2 =
    " <audio>` to fetch it and render it here, or render it in the cloud with the Flumen API "
    "(POST /v1/video/generate).";
inline constexpr std::string_view kCannotRunHere =
    "that avatar cannot run on this machine. Render it in the cloud with the Flumen API "
    "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.";
inline constexpr std::string_view kNotUsable = "that is not a usable avatar";
inline constexpr std::string_view kCouldNotPrepare = "could not prepare that avatar";

// True when `text` (UTF-8) is a service avatar code: a capital ASCII letter
// and nine capital ASCII letters or digits, optionally followed by one
// newline (the pattern's "$" also matches before a final newline).
bool is_service_code(std::string_view text);

// The platform's existence test on a file-system path (bytes as the file
// system takes them): the status can be read, links followed.  A path with a
// NUL byte, a dangling link and a path that cannot be examined are missing.
bool path_exists(const std::string& fs_path);

// What kind of error left an engine's construction; each flag says whether
// the error is an instance of that class (subclasses included).
struct BuildError {
    bool avatar_error = false;        // any public error
    bool engine_unavailable = false;  // the session module's EngineUnavailable
    bool avatar_outdated = false;     // the session module's AvatarOutdated
    bool engine_failed = false;       // the session module's EngineFailed
    bool os_error = false;            // an operating-system error
};

enum class BuildAction {
    Reraise,               // leaves open() unchanged
    RefuseNotSupported,    // refuse(NotSupported, its message, its detail)
    RaiseOutdated,         // refuse(InvalidAvatar, ...) called, _Outdated(message, code) raised
    RefuseFailed,          // refuse(Failed, its message, its detail)
    RefuseCouldNotPrepare  // refuse(Failed, "could not prepare that avatar", the error)
};

// The first clause that matches, in the order public error, unavailable,
// outdated, failed, operating-system error; anything else passes.
BuildAction build_error_action(const BuildError& e);

}  // namespace orvane::local::engine_choice
