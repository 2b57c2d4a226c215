#pragma once
// Errors that the model choice reports in a log line by kind and text
// ("FileNotFoundError: [Errno 2] ..."), named as the host's Python callers
// know them, so that a report reads the same whichever layer raised it.
#include <exception>
#include <stdexcept>
#include <string>

namespace orvane::model_host {

struct TypedError : std::runtime_error {
    TypedError(std::string type_name, const std::string& text)
        : std::runtime_error(text), type(std::move(type_name)) {}
    std::string type;
};

// An operating-system error on `path` as the interpreter words it:
// "[Errno 2] No such file or directory: '<path>'", kind chosen by errno.
TypedError os_error(int err, const std::string& path);

// An error that must not be turned into a report (an interrupt or an exit
// request raised by a hook); it does not derive from std::exception so that
// the report guards let it through, and the layer that threw it rethrows
// `inner`.
struct ForeignAbort {
    std::exception_ptr inner;
};

}  // namespace orvane::model_host
