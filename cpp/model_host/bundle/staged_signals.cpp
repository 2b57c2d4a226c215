#include "model_host/bundle/staged_signals.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace orvane::model_host {
namespace {

// A list that only grows: the handler may walk it at any moment, from any
// thread, so nodes are never freed and paths are taken out by an atomic
// exchange. A forgotten path's text is not freed either (the handler might be
// reading it); a node whose path is gone is reused. A host stages a handful of
// files, so what is kept is a few hundred bytes.
struct Node {
    std::atomic<const char*> path{nullptr};
    Node* next = nullptr;
};

std::atomic<Node*> g_head{nullptr};

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The disposition each signal had before the handler went in.
struct sigaction g_previous[NSIG];
std::atomic<bool> g_installed[NSIG];

const char* copy_of(const std::string& path) {
    char* p = new char[path.size() + 1];
    std::memcpy(p, path.c_str(), path.size() + 1);
    return p;
}

void on_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    for (Node* n = g_head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        const char* p = n->path.exchange(nullptr, std::memory_order_acq_rel);
        if (p != nullptr) ::unlink(p);
    }
    const struct sigaction& before = g_previous[sig];
    if (before.sa_flags & SA_SIGINFO) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler == SIG_DFL) {
        // The default action, as if the handler had never been there: the
        // signal is held while this runs and acts as soon as it returns.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        ::raise(sig);
    } else if (before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    }
    errno = saved_errno;
}

}  // namespace

void remember_staged(const std::string& path) {
    const char* copy = copy_of(path);
    for (Node* n = g_head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        const char* empty = nullptr;
        if (n->path.compare_exchange_strong(empty, copy, std::memory_order_acq_rel)) return;
    }
    Node* node = new Node;
    node->path.store(copy, std::memory_order_relaxed);
    node->next = g_head.load(std::memory_order_relaxed);
    while (!g_head.compare_exchange_weak(node->next, node, std::memory_order_acq_rel)) {
    }
}

void forget_staged(const std::string& path) {
    for (Node* n = g_head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        const char* p = n->path.load(std::memory_order_acquire);
        if (p != nullptr && path == p) {
            n->path.compare_exchange_strong(p, nullptr, std::memory_order_acq_rel);
            return;
        }
    }
}

void remove_staged_on_signals() {
    for (int sig : kSignals) {
        if (g_installed[sig].load()) continue;
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) != 0) continue;
        if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN) continue;
        g_previous[sig] = before;
        struct sigaction mine {};
        mine.sa_sigaction = on_signal;
        mine.sa_flags = SA_SIGINFO | SA_ONSTACK | (before.sa_flags & SA_RESTART);
        sigemptyset(&mine.sa_mask);
        if (::sigaction(sig, &mine, nullptr) == 0) g_installed[sig].store(true);
    }
}

StagingSignalsHeld::StagingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kSignals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

StagingSignalsHeld::~StagingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace orvane::model_host
