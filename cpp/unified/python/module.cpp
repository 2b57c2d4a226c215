#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(host, m) {
    m.doc() = "Unified renderer: assets, audio features, motion and composition";
}
