#pragma once
// A fixed set of named worker threads with one task queue.  Tasks run on the
// next free worker; `run_all` hands over a batch, takes a share of it on the
// calling thread, and waits for all of it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class ThreadPool {
public:
    // Threads are named "<prefix>-<index>" (cut to the 15 characters a
    // thread name can hold).
    ThreadPool(std::size_t workers, std::string name_prefix);
    ~ThreadPool();  // finishes queued tasks, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t size() const { return threads_.size(); }
    const std::string& name_prefix() const { return prefix_; }

    // Runs every task, waits until all have ended (however many fail), then
    // rethrows the exception of the first failed task in submission order.
    // The calling thread runs the first task itself, then any that no worker
    // has taken yet; one worker is woken for each other task, never all of
    // them, and the workers are kept off the processor the calling thread
    // runs on.  (A worker woken after a pause is often queued behind the
    // thread that woke it while another processor idles, until the
    // scheduler's next balancing: queuing everything and waking every
    // worker, two workers often took as long as one.)
    void run_all(std::vector<std::function<void()>>& tasks);

private:
    void worker(std::size_t index);
    // Takes a queued task, if there is one, and runs it on this thread.
    bool run_one_queued();
    // Lets the workers run on every processor the calling thread may use
    // but the one it runs on now (nothing when that leaves none).  Called
    // with mu_ held; a system call only when the calling thread has moved.
    void keep_off_caller_cpu();

    std::string prefix_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    int kept_off_ = -1;  // the processor the workers were last kept off
    std::vector<std::thread> threads_;
};

}  // namespace orvane
