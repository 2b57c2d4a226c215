/*
 * Worker threads share one mutex-guarded deque of tasks: each waits on cv_ until a task arrives or
 * stop_ is set, and the destructor sets stop_ and joins. run_all queues every task but the first
 * under mu_, wakes one worker per queued task, runs the first itself, drains whatever is still
 * queued, and then waits on a per-call counter. The batch and the task vector live on run_all's
 * stack, so the wait for the counter to reach zero is what keeps them alive until every queued
 * task has finished.
 */
#include "common/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <exception>

namespace orvane {

ThreadPool::ThreadPool(std::size_t workers, std::string name_prefix) : prefix_(std::move(name_prefix)) {
    // A request for zero workers still yields one.
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this, i] { worker(i); });
            // Named from here, so the names are in place once the pool exists.
            std::string name = prefix_ + "-" + std::to_string(i);
            // pthread_setname_np takes at most 16 bytes including the terminator, so the name is
            // cut to fit. The call's result is not checked.
            if (name.size() > 15) name.resize(15);
            pthread_setname_np(threads_.back().native_handle(), name.c_str());
        }
    } catch (...) {
        // The system ran out of threads part way: stop and join the workers
        // already running (a joinable std::thread left to its destructor
        // would end the process), then report the failure.
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        // At this point the queue is empty, so each worker returns as soon as it sees stop_.
        for (auto& t : threads_) t.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// A worker exits only when stop_ is set and the queue is empty, so tasks queued before destruction
// still run.
void ThreadPool::worker(std::size_t) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The task runs outside mu_, so other workers and run_all can take tasks meanwhile. Tasks
        // queued by run_all catch their own exceptions.
        task();
    }
}

bool ThreadPool::run_one_queued() {
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (queue_.empty()) return false;
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    task();
    return true;
}

void ThreadPool::keep_off_caller_cpu() {
    // kept_off_ caches the last processor, so repeated batches from the same processor make no
    // affinity calls.
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu == kept_off_) return;
    cpu_set_t allowed;
    // When the processor is unknown, outside the set or not allowed, or fewer than two processors
    // are allowed, the workers are left alone. Example: with {0,1,2,3} allowed and the caller on
    // 2, the workers get {0,1,3}.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed) ||
        CPU_COUNT(&allowed) < 2)
        return;
    CPU_CLR(cpu, &allowed);
    // Best effort: a worker that cannot be moved just keeps its processors.
    for (auto& t : threads_) pthread_setaffinity_np(t.native_handle(), sizeof allowed, &allowed);
    // The processor is recorded even if some workers could not be moved.
    kept_off_ = cpu;
}

void ThreadPool::run_all(std::vector<std::function<void()>>& tasks) {
    struct Batch {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left;
        std::vector<std::exception_ptr> errors;
    } batch;
    batch.left = tasks.size();
    // One slot per task lets the rethrow follow submission order, not completion order.
    batch.errors.resize(tasks.size());
    if (tasks.empty()) return;
    auto run = [&batch, &tasks](std::size_t k) {
        std::exception_ptr err;
        try {
            tasks[k]();
        } catch (...) {
            err = std::current_exception();
        }
        std::lock_guard<std::mutex> blk(batch.mu);
        batch.errors[k] = err;
        // The count is decremented and notified under batch.mu, so the waiter cannot miss the last
        // wake-up.
        if (--batch.left == 0) batch.cv.notify_all();
    };
    if (tasks.size() > 1) {
        // keep_off_caller_cpu needs mu_ held, and queuing needs it too.
        std::lock_guard<std::mutex> lk(mu_);
        keep_off_caller_cpu();
        // The queued closures refer to run, batch and tasks on this stack. This is valid only
        // because run_all waits for all of them below.
        for (std::size_t k = 1; k < tasks.size(); ++k) queue_.emplace_back([&run, k] { run(k); });
    }
    for (std::size_t k = 1; k < tasks.size(); ++k) cv_.notify_one();
    run(0);
    // Leftover tasks run here, so the batch finishes even when no worker wakes in time.
    while (run_one_queued()) {
    }
    std::unique_lock<std::mutex> lk(batch.mu);
    batch.cv.wait(lk, [&batch] { return batch.left == 0; });
    for (auto& e : batch.errors) {
        // The first failure by index is rethrown; later ones are dropped.
        if (e) std::rethrow_exception(e);
    }
}

}  // namespace orvane
