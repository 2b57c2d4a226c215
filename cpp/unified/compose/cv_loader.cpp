#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "unified/compose/cv_ops.h"
#include "unified/errors.h"

namespace orvane::unified {

namespace {

std::atomic<const CvOps*> g_ops{nullptr};
std::mutex g_load;

// The directory of the shared object this code was linked into: the
// extension module, beside which the OpenCV library is installed.  Taken
// when the module loads, as an absolute path, so that a later change of the
// working directory cannot lose it.
std::string own_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname) return ".";
    char* real = realpath(info.dli_fname, nullptr);
    const std::string path = real ? real : info.dli_fname;
    std::free(real);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

const std::string g_own_directory = own_directory();

}  // namespace

const CvOps& load_cv_ops(const std::string& path) {
    static const std::string why = "the unified renderer needs OpenCV to compose frames, and ";
    // Kept loaded for the life of the process: the operations it hands out
    // are used from any thread at any time.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        throw ImportError(why + "its OpenCV library could not be loaded: " + (err ? err : path));
    }
    auto entry = reinterpret_cast<CvOpsEntry>(dlsym(lib, CV_OPS_ENTRY));
    const CvOps* ops = entry ? entry(CV_OPS_ABI) : nullptr;
    if (!ops) throw ImportError(why + path + " belongs to another build of orvane");
    return *ops;
}

namespace {

const CvOps& loaded_cv_ops() {
    if (const CvOps* ops = g_ops.load(std::memory_order_acquire)) return *ops;
    std::lock_guard<std::mutex> lock(g_load);
    if (const CvOps* ops = g_ops.load(std::memory_order_acquire)) return *ops;
    const CvOps& ops = load_cv_ops(g_own_directory + "/" + CV_OPS_LIBRARY);
    g_ops.store(&ops, std::memory_order_release);
    return ops;
}

}  // namespace

const CvOps& cv_ops() {
    const CvOps& ops = loaded_cv_ops();
    return counting_cv_time() ? counted(ops) : ops;
}

void use_cv_ops(const CvOps* ops) { g_ops.store(ops, std::memory_order_release); }

void parallel_each(const CvOps& cv, int n, const std::function<void(int)>& body) {
    if (n <= 0) return;
    std::mutex mu;
    int failed_at = n;
    std::exception_ptr failure;
    cv.parallel_for(n, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mu);
                if (i < failed_at) failed_at = i, failure = std::current_exception();
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane::unified
