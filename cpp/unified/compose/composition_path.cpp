/*
 * Chooses which composition path runs. A process-wide atomic holds the forced path as its enum
 * value, or -1 for none. With none forced, composition_path returns avx2 when the processor
 * reports AVX2 and portable otherwise. force_composition_path refuses a path the processor cannot
 * run before storing it, and the name functions map enum values to and from their text.
 */
#include "unified/compose/composition_path.h"

#include <atomic>

#include "unified/errors.h"

namespace orvane::unified {

namespace {

bool runs(CompositionPath p) {
    if (p != CompositionPath::avx2) return true;
#if defined(__x86_64__) || defined(__i386__)
    // The processor is probed once, on first use, and the answer is cached in a function-local
    // static. Off x86, avx2 is never runnable.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

CompositionPath best() { return runs(CompositionPath::avx2) ? CompositionPath::avx2 : CompositionPath::portable; }

std::atomic<int> g_forced{-1};

}  // namespace

const char* composition_path_name(CompositionPath path) {
    switch (path) {
        case CompositionPath::reference: return "reference";
        case CompositionPath::portable: return "portable";
        case CompositionPath::avx2: return "avx2";
    }
    return "?";
}

std::optional<CompositionPath> composition_path_from_name(const std::string& name) {
    for (CompositionPath p : {CompositionPath::reference, CompositionPath::portable, CompositionPath::avx2})
        if (name == composition_path_name(p)) return p;
    return std::nullopt;
}

std::vector<CompositionPath> composition_paths_supported() {
    std::vector<CompositionPath> out;
    for (CompositionPath p : {CompositionPath::reference, CompositionPath::portable, CompositionPath::avx2})
        if (runs(p)) out.push_back(p);
    return out;
}

CompositionPath composition_path() {
    // This is a relaxed load: the int is read whole, but the load is not ordered against other
    // memory.
    const int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 ? best() : static_cast<CompositionPath>(f);
}

void force_composition_path(std::optional<CompositionPath> path) {
    if (path && !runs(*path))
        throw ValueError(std::string("this processor cannot run the ") + composition_path_name(*path) +
                         " composition path");
    g_forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed);
}

}  // namespace orvane::unified
