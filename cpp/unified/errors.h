#pragma once
// Errors of the unified renderer's core, one type per Python exception that a
// caller must see.  The bindings translate them (python/bind_constants.cpp
// registers the translator), so the core stays free of Python headers while
// the module still raises KeyError, ValueError, TypeError, IndexError,
// ImportError or the OSError of a failing file.
#include <stdexcept>
#include <string>

#include "common/pyrules/errors.h"

namespace orvane::unified {

// A missing key or archive member; what() is the key itself, as Python's
// KeyError carries it.
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The interpreter's value rules raise these two themselves.
using pyrules::TypeError;
using pyrules::ValueError;
struct IndexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A library that the work needs cannot be loaded.
struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A file that cannot be opened or read: errno and the file name, so the
// module raises the matching OSError subclass (FileNotFoundError, ...).
struct FileError : std::runtime_error {
    int err;
    std::string filename;
    FileError(int e, std::string name)
        : std::runtime_error("cannot read " + name), err(e), filename(std::move(name)) {}
};

}  // namespace orvane::unified
