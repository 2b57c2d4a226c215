#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_model_host, m) {
    m.doc() = "Model host: serves one avatar bundle over standard streams";
}
