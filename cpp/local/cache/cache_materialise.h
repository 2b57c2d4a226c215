#pragma once
// Turning an avatar path into a directory: a directory passes through, an
// avatar file is unpacked once per content into the shared avatar cache.
//
// Every step that the surrounding module lets callers replace comes in as a
// hook, so the algorithm lives here and the Python layer only wires it up.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "local/cache/cache_key.h"

namespace orvane::local {

// An error raised inside a hook (for instance by Python code), carried
// through unchanged; `os` tells whether it is an operating-system error.
struct HookError : std::exception {
    HookError(bool os_error, std::exception_ptr e) : os(os_error), inner(std::move(e)) {}
    const char* what() const noexcept override { return "error raised by a cache hook"; }
    bool os;
    std::exception_ptr inner;
};

// The public refusal to raise: `cause` is the underlying error.
struct Refusal : std::exception {
    enum Kind { kFailed, kInvalid };
    Refusal(Kind k, std::exception_ptr c) : kind(k), cause(std::move(c)) {}
    const char* what() const noexcept override {
        return kind == kFailed ? "could not prepare that avatar" : "that is not a usable avatar";
    }
    Kind kind;
    std::exception_ptr cause;
};

struct MaterialiseHooks {
    std::function<std::string()> cache_root;
    std::function<std::string(const std::string& source, const FileStat& st, const std::string& avatars)> content_key;
    // Touches and holds the entry; false when it turned out to be on its way
    // out (being evicted, or its marker gone), which makes the hit a miss.
    std::function<bool(const std::string& dest)> hold;
    std::function<void(const std::string& avatars, const std::string& keep)> sweep;
    std::function<bool()> swept;
    std::function<void()> set_swept;
    // Loads the unpacker (errors propagate unchanged) and returns it; the
    // unpacker fills an empty directory with the avatar's files.
    std::function<std::function<void(const std::string& file, const std::string& dir)>()> load_unfold;
    std::int64_t pid = 0;
};

// nullopt: `source` names a directory and is returned unchanged by the caller.
// Throws FsError when `source` cannot be read (unchanged), Refusal for the
// mapped failures, and lets other hook errors through.
std::optional<std::string> materialise(const std::string& source, const MaterialiseHooks& hooks);

}  // namespace orvane::local
