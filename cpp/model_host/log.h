#pragma once
// The host's log-line writer: one line on standard error, flushed at once.
#include <string_view>

namespace orvane::model_host {

void elog(std::string_view msg);

}  // namespace orvane::model_host
