#pragma once
// Runs a program found on the executable search path and collects both of its
// output streams in full. Both pipes are drained together with poll(), so a
// child that fills one of them while we wait on the other cannot stall.
#include <string>
#include <system_error>
#include <vector>

namespace orvane::local {

struct ChildResult {
    int status = 0;     // exit status, or minus the signal number that ended it
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

// argv[0] is looked up on PATH as the environment holds it now. Standard input
// is inherited. Throws std::system_error carrying the errno of a failed start
// (ENOENT when no such program exists) or of a failed pipe, poll or wait.
ChildResult run_capture(const std::vector<std::string>& argv);

}  // namespace orvane::local
