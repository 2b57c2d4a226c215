/*
 * Small tests used when an avatar is opened: whether a text has the shape of a service avatar
 * code, whether a file-system path exists, and which refusal an error raised while an engine is
 * built turns into.
 */
#include "local/render/engine_choice.h"

#include <sys/stat.h>

namespace orvane::local::engine_choice {

bool is_service_code(std::string_view text) {
    // Only one trailing newline is stripped, and only from an 11-byte text; for example
    // "AB12345678\n" becomes the 10-byte code, while a text ending in two newlines fails the
    // length test.
    if (text.size() == 11 && text.back() == '\n') text.remove_suffix(1);
    if (text.size() != 10) return false;
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!upper(text[0])) return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (!upper(text[i]) && !digit(text[i])) return false;
    return true;
}

bool path_exists(const std::string& fs_path) {
    // stat takes a C string, so an embedded NUL would cut the path short; such a path is reported
    // missing instead.
    if (fs_path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(fs_path.c_str(), &st) == 0;
}

BuildAction build_error_action(const BuildError& e) {
    // The first matching flag wins; for example, an error flagged both avatar_error and
    // engine_failed is reraised.
    if (e.avatar_error) return BuildAction::Reraise;
    if (e.engine_unavailable) return BuildAction::RefuseNotSupported;
    if (e.avatar_outdated) return BuildAction::RaiseOutdated;
    if (e.engine_failed) return BuildAction::RefuseFailed;
    if (e.os_error) return BuildAction::RefuseCouldNotPrepare;
    return BuildAction::Reraise;
}

}  // namespace orvane::local::engine_choice
