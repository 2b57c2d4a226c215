#pragma once
// NB_MODULE wraps every error raised while a module loads into an ImportError.
// A module whose load refuses a setting must let the caller see the refusal's
// own exception (a ValueError for a bad number, say), so this variant restores
// a Python error unchanged and keeps the ImportError only for C++ failures.
#include <nanobind/nanobind.h>

#define ORVANE_NB_MODULE_IMPL(name, variable)                                       \
    static void orvane_##name##_exec_impl(nanobind::module_);                      \
    static int orvane_##name##_exec(PyObject* m) {                                 \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);   \
        if (!nanobind::detail::internals) return -1;                               \
        try {                                                                      \
            orvane_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));     \
            return 0;                                                              \
        } catch (nanobind::python_error& e) {                                      \
            e.restore();                                                           \
        } catch (const std::exception& e) {                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                          \
        }                                                                          \
        return -1;                                                                 \
    }                                                                              \
    static PyObject* orvane_##name##_def = nullptr;                                \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);           \
    extern "C" PyObject* PyInit_##name(void) {                                     \
        nanobind::detail::init_singletons();                                       \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;             \
        if (!orvane_##name##_def)                                                  \
            orvane_##name##_def = NB_CALL(module_new)(                             \
                #name, nullptr, (void*)orvane_##name##_exec, NB_ABI_MINOR_TAG);    \
        return orvane_##name##_def;                                                \
    }                                                                              \
    void orvane_##name##_exec_impl(nanobind::module_ variable)

#define ORVANE_NB_MODULE(name, variable) ORVANE_NB_MODULE_IMPL(name, variable)
