/*
 * Binds the processor-count and per-interpreter thread-default functions, converting every Python
 * argument first and then computing with the interpreter lock released.
 */
#include <cstdint>

#include "bindings.h"
#include "model_host/bundle/cpu.h"
#include "py_int.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

// Any false `requested` (0, None, False) means automatic.
std::int64_t default_threads_py(nb::handle n_interpreters, nb::handle requested) {
    // A negative result means the object's truth test raised, and that Python error propagates.
    const int truthy = PyObject_IsTrue(requested.ptr());
    if (truthy < 0) throw nb::python_error();
    // For example, None or 0 give t = 0, which default_threads treats as automatic, while 4 gives
    // 4.
    const std::int64_t t = truthy ? as_int64(requested) : 0;
    const std::int64_t n = as_int64(n_interpreters);
    // The lock is released only after the last Python object has been read.
    nb::gil_scoped_release nogil;
    return default_threads(n, t);
}

std::int64_t effective_cpu_count_py() {
    nb::gil_scoped_release nogil;
    return effective_cpu_count();
}

}  // namespace

void bind_cpu(nb::module_& m) {
    m.def("effective_cpu_count", &effective_cpu_count_py,
          "Processors this process can use: count, affinity and cgroup CPU quota.");
    m.def("default_threads", &default_threads_py, nb::arg("n_interpreters") = 1,
          nb::arg("requested").none() = 0,
          "Threads per LiteRT interpreter (requested, else LIBVORTA_THREADS, else automatic).");
}

}  // namespace orvane::model_host::py
