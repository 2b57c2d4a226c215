/*
 * Maps an errno to the Python exception class name the interpreter would raise for it, and words
 * the text as "[Errno N] <strerror>: '<path>'".
 */
#include "model_host/bundle/typed_error.h"

#include <cerrno>
#include <cstring>

#include "common/pyrules/repr.h"

namespace orvane::model_host {

TypedError os_error(int err, const std::string& path) {
    const char* kind = "OSError";
    // EACCES and EPERM both map to PermissionError, and any errno not listed keeps the generic
    // "OSError".
    switch (err) {
        case ENOENT: kind = "FileNotFoundError"; break;
        case EACCES:
        case EPERM: kind = "PermissionError"; break;
        case EISDIR: kind = "IsADirectoryError"; break;
        case ENOTDIR: kind = "NotADirectoryError"; break;
        case EEXIST: kind = "FileExistsError"; break;
        default: break;
    }
    return TypedError(kind,
                      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pyrules::quote_literal(path));
}

}  // namespace orvane::model_host
