/*
 * Implements the staged-file list as calls on the module's _STAGED list, which each operation
 * fetches afresh under the GIL. Paths go in as str through fs_str and come out through path_of.
 * The one process-wide instance exists only after init_staged_list has run, and staged_list throws
 * logic_error before that.
 */
#include "staged_list.h"

#include <memory>
#include <stdexcept>

#include "py_text.h"

namespace nb = nanobind;

namespace orvane::model_host::py {
namespace {

std::unique_ptr<PyStagedList> g_list;

}  // namespace

nb::object PyStagedList::list() const { return module_.attr("_STAGED"); }

void PyStagedList::append(const std::string& path) {
    nb::gil_scoped_acquire gil;
    list().attr("append")(fs_str(path));
}

bool PyStagedList::contains(const std::string& path) {
    nb::gil_scoped_acquire gil;
    // A negative result means the comparison itself raised, e.g. from an element's __eq__.
    const int found = PySequence_Contains(list().ptr(), fs_str(path).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

void PyStagedList::remove(const std::string& path) {
    nb::gil_scoped_acquire gil;
    nb::object lst = list();
    nb::str item = fs_str(path);
    // Testing first makes removing an absent path a no-op instead of list.remove's ValueError.
    const int found = PySequence_Contains(lst.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    if (found == 1) lst.attr("remove")(item);
}

std::optional<std::string> PyStagedList::pop_last() {
    nb::gil_scoped_acquire gil;
    nb::object lst = list();
    // An empty list yields nullopt rather than the IndexError that pop would raise.
    if (nb::len(lst) == 0) return std::nullopt;
    nb::object item = lst.attr("pop")();
    return path_of(nb::str(item)).string();
}

StagedList& staged_list() {
    if (!g_list) throw std::logic_error("the staged-file list is used before the module has loaded");
    return *g_list;
}

void init_staged_list(nb::handle module) { g_list = std::make_unique<PyStagedList>(module); }

}  // namespace orvane::model_host::py
