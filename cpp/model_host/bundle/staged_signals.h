#pragma once
// Staged model files and the signals that end a host. A normal exit removes
// whatever is still staged (drop_staged, run at exit); SIGTERM, SIGHUP and
// SIGINT can end a host while its interpreters are still being built (a
// supervisor restarting a slow start), when no exit handler runs. So every
// staged file that exists is also kept in a list that a signal handler can
// read without locks or allocation, and the handler removes those files before
// the signal takes its usual course.
//
//     remember_staged(path);        // right after the file was created
//     forget_staged(path);          // once it was removed
//     remove_staged_on_signals();   // once, by the host program at start-up
#include <signal.h>

#include <string>

namespace orvane::model_host {

// Records a staged file that now exists.
void remember_staged(const std::string& path);

// Forgets a staged file that was removed (no-op when not remembered).
void forget_staged(const std::string& path);

// Installs the handler for SIGTERM, SIGHUP and SIGINT; safe to call again. A
// signal that is ignored stays ignored. The handler removes every remembered
// file, then lets the signal act as it would have: the handler that was in
// place before runs (the interpreter's, for SIGINT), or the default action
// ends the process by that signal.
void remove_staged_on_signals();

// Holds those signals off in the calling thread while it lives, so that none
// can act between a staged file's creation and its remembering.
class StagingSignalsHeld {
public:
    StagingSignalsHeld();
    ~StagingSignalsHeld();
    StagingSignalsHeld(const StagingSignalsHeld&) = delete;
    StagingSignalsHeld& operator=(const StagingSignalsHeld&) = delete;

private:
    sigset_t saved_;  // the thread's mask before
};

}  // namespace orvane::model_host
