#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_open, m) {
    m.doc() = "Local rendering: open an avatar and render speech to frames";
}
