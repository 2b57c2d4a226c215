#pragma once
// Conversions between Python text and the C++ core's byte strings, shared by
// the model host's bindings. File names go through the file-system encoding
// (undecodable bytes as surrogate escapes, as os.listdir gives them); fs_str
// is common/python/os_text.h.
#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/python/os_text.h"

namespace orvane::model_host::py {

// str -> UTF-8 bytes. Surrogate escapes (\udc80-\udcff) become the bytes
// they stand for, as os.fsencode does; other lone surrogates are encoded as
// they are, so any str converts.
std::string utf8_of(nanobind::handle text);

// UTF-8 bytes from the core -> str; bytes that are not UTF-8 become surrogate
// escapes rather than an error.
nanobind::str str_of_utf8(std::string_view bytes);

// A path argument: str, bytes or os.PathLike (fs_bytes_of).
std::filesystem::path path_of(nanobind::handle obj);

}  // namespace orvane::model_host::py
