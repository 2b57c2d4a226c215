/*
 * Wraps a set of OpenCV operations so that each resize and remap adds its duration, in
 * nanoseconds, to one process-wide total while counting is on. The flag and the total are relaxed
 * atomics, and counted() hands out one lasting wrapper per inner object.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "unified/compose/cv_ops.h"

namespace orvane::unified {

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_ns{0};

class Stopwatch {
public:
    // The time is added when the stopwatch is destroyed, so a call that throws is counted too.
    // Calls overlapping on several threads each add their full time, so the total can exceed
    // elapsed time.
    ~Stopwatch() {
        g_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0_).count(),
                       std::memory_order_relaxed);
    }

private:
    using clock = std::chrono::steady_clock;
    clock::time_point t0_ = clock::now();
};

class CountedOps final : public CvOps {
public:
    explicit CountedOps(const CvOps& inner) : inner_(inner) {}
    void resize_linear(const float* src, int sh, int sw, int cn, float* dst, int dh, int dw) const override {
        Stopwatch w;
        inner_.resize_linear(src, sh, sw, cn, dst, dh, dw);
    }
    void remap_linear(const ImageF32& src, const float* X, const float* Y, int rows, int cols, float* dst,
                      Border border) const override {
        Stopwatch w;
        inner_.remap_linear(src, X, Y, rows, cols, dst, border);
    }
    // Not counted itself: the calls made inside it are.
    void parallel_for(int n, const std::function<void(int, int)>& body) const override {
        inner_.parallel_for(n, body);
    }

private:
    const CvOps& inner_;
};

}  // namespace

// Turning counting off leaves the total as it is.
void count_cv_time(bool on) { g_counting.store(on, std::memory_order_relaxed); }

bool counting_cv_time() { return g_counting.load(std::memory_order_relaxed); }

double cv_seconds() { return static_cast<double>(g_ns.load(std::memory_order_relaxed)) * 1e-9; }

const CvOps& counted(const CvOps& inner) {
    // One wrapper per set of operations, kept for the life of the process
    // like the operations themselves.
    static std::mutex mu;
    static std::map<const CvOps*, std::unique_ptr<CountedOps>> made;
    std::lock_guard<std::mutex> lock(mu);
    // Wrappers are keyed by the inner object's address, so repeated calls return the same one.
    // None is ever freed, so references handed out stay valid.
    auto& w = made[&inner];
    if (!w) w = std::make_unique<CountedOps>(inner);
    return *w;
}

}  // namespace orvane::unified
