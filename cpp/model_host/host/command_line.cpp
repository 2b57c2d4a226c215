/*
 * Scans argv after the program name. It takes --engine and --threads with their values, and takes
 * the first token not starting with '-' as the bundle; later such tokens are ignored. A trailing
 * --engine or --threads with no value falls to the last branch and is dropped.
 */
#include "model_host/host/command_line.h"

#include "common/pyrules/numbers.h"

namespace orvane::model_host {

CommandLine scan_command_line(const std::vector<std::string>& argv) {
    CommandLine cl;
    std::size_t i = 1;
    while (i < argv.size()) {
        const std::string& a = argv[i];
        const bool has_next = i + 1 < argv.size();
        if (a == "render-stream") {
            i += 1;
        } else if (a == "--engine" && has_next) {
            cl.engine = argv[i + 1];
            i += 2;
        } else if (a == "--threads" && has_next) {
            const auto v = pyrules::parse_int(argv[i + 1]);
            // The index reported is that of the value token, not of --threads.
            if (!v) throw BadIntegerError(pyrules::int_literal_error(argv[i + 1]), i + 1);
            cl.threads = v->value;
            i += 2;
        } else {
            if (!cl.bundle && !a.empty() && a[0] != '-') cl.bundle = a;
            i += 1;
        }
    }
    return cl;
}

}  // namespace orvane::model_host
