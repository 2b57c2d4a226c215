#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/thread_pool.h"

namespace {

TEST(ThreadPool, RunAllRunsEveryTaskAndRethrowsTheFirstFailureInOrder) {
    orvane::ThreadPool pool(3, "tp-test");
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < 8; ++k) {
        tasks.emplace_back([&ran, k] {
            ++ran;
            if (k == 2) throw std::runtime_error("task 2");
            if (k == 5) throw std::logic_error("task 5");
        });
    }
    try {
        pool.run_all(tasks);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    EXPECT_EQ(ran.load(), 8);
}

// The caller runs the first task itself and, while no worker is free, the
// rest too: a batch never waits on a busy pool.
TEST(ThreadPool, CallerTakesTheFirstTaskAndWhatNoWorkerTakes) {
    orvane::ThreadPool pool(1, "tp-caller");
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> worker_held{false}, give_up{false};
    // Another batch holds the only worker: its first task (on its caller)
    // waits until the second has started, which only the worker can run.
    std::thread other([&] {
        std::vector<std::function<void()>> t;
        t.emplace_back([&] { while (!worker_held && !give_up) std::this_thread::yield(); });
        t.emplace_back([&] { worker_held = true; gate.wait(); });
        pool.run_all(t);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!worker_held && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!worker_held) {
        give_up = true;
        release.set_value();
        other.join();
        FAIL() << "a batch's first task did not run on its calling thread";
    }

    std::vector<std::thread::id> ran(3);
    auto mine = std::async(std::launch::async, [&] {
        std::vector<std::function<void()>> t;
        for (int k = 0; k < 3; ++k) t.emplace_back([&ran, k] { ran[k] = std::this_thread::get_id(); });
        pool.run_all(t);
        return std::this_thread::get_id();
    });
    const bool done = mine.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    other.join();
    ASSERT_TRUE(done) << "the batch waited for the busy worker";
    const std::thread::id caller = mine.get();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ran[k], caller) << k;
}

// The processors a worker may run on, seen from a task that a worker (not
// the caller) runs in a batch of two, while the caller may use `mask`.
cpu_set_t worker_mask_with_caller_on(orvane::ThreadPool& pool, const cpu_set_t& mask) {
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    pthread_setaffinity_np(pthread_self(), sizeof mask, &mask);
    std::atomic<bool> started{false};
    cpu_set_t seen;
    CPU_ZERO(&seen);
    std::vector<std::function<void()>> t;
    // The caller waits in the first task until a worker has the second.
    t.emplace_back([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    t.emplace_back([&] {
        sched_getaffinity(0, sizeof seen, &seen);
        started = true;
    });
    pool.run_all(t);
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return seen;
}

// Workers are kept off the caller's processor, so that a worker woken after
// a pause does not queue behind the caller while another processor idles.
TEST(ThreadPool, WorkersAreKeptOffTheCallersProcessor) {
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    orvane::ThreadPool pool(1, "tp-affinity");

    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    const cpu_set_t w = worker_mask_with_caller_on(pool, two);
    ASSERT_EQ(CPU_COUNT(&w), 1);  // the other of the caller's two
    EXPECT_TRUE(CPU_ISSET(cpus[0], &w) || CPU_ISSET(cpus[1], &w));

    // A caller on a single processor leaves the workers where they were.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    const cpu_set_t same = worker_mask_with_caller_on(pool, one);
    EXPECT_TRUE(CPU_EQUAL(&same, &w));
}

// Runs in the death test's child: with too little address space for all
// their stacks, the workers cannot all be started.
[[noreturn]] void start_too_many_workers() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (rlim_t{256} << 20);
    const rlimit lim{room, room};
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::exit(2);
    try {
        orvane::ThreadPool pool(100000, "tp-many");
    } catch (const std::system_error&) {
        std::exit(0);
    }
    std::exit(3);  // the limit did not bite
}

// The constructor reports the failure as an exception instead of ending the
// process with workers left running.
TEST(ThreadPoolDeathTest, ThreadCreationFailureIsAnExceptionNotAnAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_too_many_workers(), testing::ExitedWithCode(0), "");
}

}  // namespace
