#include "model_host/host/host_memory.h"

#include <malloc.h>

#include <climits>

namespace orvane::model_host {

void keep_heap_for_reuse() {
    // Without mappings of their own, large blocks come from the heap; a
    // threshold above any size would not do, since glibc caps it at 32 MB.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

}  // namespace orvane::model_host
