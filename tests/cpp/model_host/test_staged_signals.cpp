// Staged files and the signals that end a host. Each case runs in a child
// process of its own (a death test): the handlers change the process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

#include "model_host/staged_signals.h"
#include "model_host/staging.h"
#include "temp_dir.h"

using namespace orvane::model_host;
using orvane::model_host::testing::TempDir;

namespace {

void leave_with_seven(int) { ::_exit(7); }

// A staged file the host still holds, and one it has removed already.
struct Files {
    std::string kept, released;
    explicit Files(const TempDir& dir) {
        VectorStagedList list;
        kept = stage_member("/no/such/bundle", "identity.tflite", "model", list);
        released = stage_member("/no/such/bundle", "shared-enc.tflite", "enc", list);
        release_staged({released}, list);
    }
};

}  // namespace

TEST(StagedSignals, DefaultActionStillEndsTheHostAfterTheFilesAreGone) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        TempDir dir;
        setenv("ONDREL2_STAGE_DIR", dir.path().c_str(), 1);
        EXPECT_EXIT(
            {
                std::signal(sig, SIG_DFL);
                Files files(dir);
                remove_staged_on_signals();
                remove_staged_on_signals();  // a second call changes nothing
                ::raise(sig);
                ::_exit(0);
            },
            ::testing::KilledBySignal(sig), "");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << strsignal(sig);
    }
    unsetenv("ONDREL2_STAGE_DIR");
}

TEST(StagedSignals, AHandlerInPlaceBeforeStillRuns) {
    // The interpreter's own SIGINT handler, for one: it runs after the clean-up.
    TempDir dir;
    setenv("ONDREL2_STAGE_DIR", dir.path().c_str(), 1);
    EXPECT_EXIT(
        {
            std::signal(SIGINT, leave_with_seven);
            Files files(dir);
            remove_staged_on_signals();
            ::raise(SIGINT);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    unsetenv("ONDREL2_STAGE_DIR");
}

TEST(StagedSignals, AnIgnoredSignalStaysIgnored) {
    TempDir dir;
    setenv("ONDREL2_STAGE_DIR", dir.path().c_str(), 1);
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            Files files(dir);
            remove_staged_on_signals();
            ::raise(SIGHUP);
            ::_exit(std::filesystem::exists(files.kept) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("ONDREL2_STAGE_DIR");
}
