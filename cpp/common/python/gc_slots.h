#pragma once
// Garbage-collector support for bound classes that hold Python objects.
//
// A bound object that keeps Python references is invisible to the cycle
// collector unless its type reports them: `a.owner = B(a)` would then never be
// freed.  A class T opts in with
//
//     nb::class_<T>(m, "Name", nb::type_slots(orvane::GcSlots<T>::slots), ...)
//
// where T has
//     refs()   an iterable of nb::handle or of nb::object pointers: every Python
//              reference T holds, each once per hold (a reference held twice is
//              listed twice, or the collector takes the second hold for one
//              from outside);
//     clear()  drops the references that can close a cycle.  Python code never
//              sees the object afterwards, so clear() may leave it unusable.
//
// The instance dictionary of a class bound with nb::dynamic_attr() is visited
// and cleared here as well, since a type with slots of its own no longer gets
// nanobind's default routines that do it.
#include <nanobind/nanobind.h>

#include <vector>

namespace orvane {

inline PyObject* ref_ptr(nanobind::handle h) { return h.ptr(); }
inline PyObject* ref_ptr(const nanobind::object* o) { return o->ptr(); }

// Empties every field first and lets go of the objects afterwards, so that a
// destructor run by the release never finds a field holding a dying object.
template <typename Fields>
void drop_refs(Fields&& fields) {
    std::vector<nanobind::object> gone;
    for (nanobind::object* o : fields) gone.push_back(std::move(*o));
}

inline PyObject** instance_dict(PyObject* self) {
    const Py_ssize_t off = Py_TYPE(self)->tp_dictoffset;
    return off > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + off) : nullptr;
}

template <typename T>
int traverse_refs(PyObject* self, visitproc visit, void* arg) {
    if (nanobind::inst_ready(self))
        for (const auto& r : nanobind::inst_ptr<T>(self)->refs()) Py_VISIT(ref_ptr(r));
    if (PyObject** dict = instance_dict(self)) Py_VISIT(*dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <typename T>
int clear_refs(PyObject* self) {
    if (nanobind::inst_ready(self)) nanobind::inst_ptr<T>(self)->clear();
    if (PyObject** dict = instance_dict(self)) Py_CLEAR(*dict);
    return 0;
}

template <typename T>
struct GcSlots {
    static inline PyType_Slot slots[] = {{Py_tp_traverse, (void*)traverse_refs<T>},
                                         {Py_tp_clear, (void*)clear_refs<T>},
                                         {0, nullptr}};
};

}  // namespace orvane
