// Staged files and the signals that end a host. Each case runs in a child
// process of its own (a death test): the handlers change the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "model_host/bundle/staged_signals.h"
#include "model_host/bundle/staging.h"
#include "temp_dir.h"

using namespace orvane::model_host;
using orvane::model_host::testing::TempDir;

namespace {

void leave_with_seven(int) { ::_exit(7); }

struct SignalCase {
    const char* label;
    int sig;
    void (*before)(int);  // the disposition in place when the host installs its handler
    std::function<bool(int)> ends;  // how the child must end
    bool files_removed;
};

class StagedSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StagedSignals, StagedFilesGoAndTheSignalActsAsBefore) {
    const SignalCase& c = GetParam();
    TempDir dir;
    setenv("ONDREL2_STAGE_DIR", dir.path().c_str(), 1);
    EXPECT_EXIT(
        {
            std::signal(c.sig, c.before);
            VectorStagedList list;
            stage_member("/no/such/bundle", "identity.tflite", "model", list);
            const std::string released = stage_member("/no/such/bundle", "shared-enc.tflite", "enc", list);
            release_staged({released}, list);
            remove_staged_on_signals();
            remove_staged_on_signals();  // a second call changes nothing
            ::raise(c.sig);
            ::_exit(0);  // the signal was ignored
        },
        c.ends, "");
    EXPECT_EQ(std::filesystem::is_empty(dir.path()), c.files_removed);
    unsetenv("ONDREL2_STAGE_DIR");
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

INSTANTIATE_TEST_SUITE_P(
    Signals, StagedSignals,
    ::testing::Values(
        SignalCase{"term", SIGTERM, SIG_DFL, ::testing::KilledBySignal(SIGTERM), true},
        SignalCase{"hup", SIGHUP, SIG_DFL, ::testing::KilledBySignal(SIGHUP), true},
        SignalCase{"int", SIGINT, SIG_DFL, ::testing::KilledBySignal(SIGINT), true},
        // The interpreter's own SIGINT handler, for one, still runs after the clean-up.
        SignalCase{"handler_before", SIGINT, leave_with_seven, [](int s) { return exited_with(s, 7); }, true},
        SignalCase{"ignored", SIGHUP, SIG_IGN, [](int s) { return exited_with(s, 0); }, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
