#pragma once
// Path texts as the host forms and reports them: joined without
// normalisation, tested with symbolic links followed, never throwing.
#include <string>

namespace orvane::model_host {

// `b` alone when it is absolute; no separator doubled after `a`.
std::string path_join(const std::string& a, const std::string& b);
// Directory / regular-file tests that follow links; false on any error.
bool is_dir(const std::string& p);
bool is_file(const std::string& p);
// "~" and "~/..." against HOME (read at each call; the password database
// when unset); other texts unchanged.
std::string expand_home(const std::string& p);

}  // namespace orvane::model_host
