#pragma once
// Running one of the pack's ONNX graphs from the motion models: every output
// requested, read by position.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unified/assets/size_limits.h"

namespace orvane::unified::py {

// session.run(None, feeds), whose outputs the caller unpacks into exactly
// `expected` values: ValueError with Python's unpacking message otherwise.
// Errors of the runtime pass through unchanged.
nanobind::list run_graph(nanobind::handle session, nanobind::handle feeds, std::size_t expected);

// ValueError when the graph file of `session` declares input `input` with a
// shape that contradicts `want` (see check_declared_input).  A session that
// does not list its inputs (a caller's own object) or an input it does not
// list is not checked: running it reports that.
void check_graph_input(nanobind::handle session, const GraphInput& want);

// Whether float32 arithmetic with an array of `arr`'s element type is done in
// float64 (numpy.result_type(float32, arr.dtype) is float64).
bool widens_float32(nanobind::handle arr);

}  // namespace orvane::unified::py
