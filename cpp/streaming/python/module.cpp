#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_avatar_core, m) {
    m.doc() = "Core of the asyncio streaming runtime";
}
