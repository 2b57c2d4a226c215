/*
 * Spawns a program with its standard output and error on two pipes, reads both until each reaches
 * end of stream, then reaps the child and turns its wait status into a ChildResult. The pipes are
 * made close-on-exec, so only the two dup2 targets reach the child. If a step fails before the
 * spawn, UniqueFd releases the pipe ends; a failed poll kills and reaps the child before throwing.
 */
#include "local/render/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

extern char** environ;

namespace orvane::local {

namespace {

[[noreturn]] void fail(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

ChildResult run_capture(const std::vector<std::string>& argv) {
    UniqueFd out_r, out_w, err_r, err_w;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail(errno, "pipe");
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) fail(errno, "pipe");
    err_r.reset(p[0]);
    err_w.reset(p[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the target, so only these two reach the child.
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so rc is what gets passed to
    // fail.
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail(rc, "spawn");
    // The parent closes its write ends so that read sees end of stream once the child closes its
    // copies; if the parent kept them open, the loop would wait forever.
    out_w.reset();
    err_w.reset();

    ChildResult res;
    char buf[65536];
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&res.out, &res.err};
    int open_streams = 2;
    while (open_streams > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            fail(e, "poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of stream (or a dead pipe): stop watching it
                --open_streams;
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail(errno, "waitpid");
    }
    if (WIFEXITED(status))
        res.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.status = -WTERMSIG(status);
    else
        res.status = -1;
    return res;
}

}  // namespace orvane::local
