#pragma once
// The binding side of the staged-file list: the model host module's `_STAGED`
// Python list, looked up on the module at each use (Python code may read,
// change or replace it). Safe to call with or without the GIL held.
//
// Bindings that stage or release model files pass staged_list() to the core:
//     auto path = stage_member(bundle, nm, data, py::staged_list());
//     release_staged(paths, py::staged_list());
#include <nanobind/nanobind.h>

#include "model_host/bundle/staging.h"

namespace orvane::model_host::py {

class PyStagedList final : public StagedList {
public:
    explicit PyStagedList(nanobind::handle module) : module_(module) {}
    void append(const std::string& path) override;
    bool contains(const std::string& path) override;
    void remove(const std::string& path) override;
    std::optional<std::string> pop_last() override;

private:
    nanobind::object list() const;
    nanobind::handle module_;  // the extension module, alive for the process
};

// The list of the loaded model host module; bind_staging creates it.
StagedList& staged_list();

// Called once by bind_staging with the module being loaded.
void init_staged_list(nanobind::handle module);

}  // namespace orvane::model_host::py
