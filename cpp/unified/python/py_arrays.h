#pragma once
// Glue between numpy arrays and the core's typed arrays: strided views of
// numpy arrays, numpy arrays over core storage (kept alive by a capsule that
// shares ownership of the core object, so no reference cycle through the
// Python object), archive reading, JSON values as Python objects.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <map>
#include <memory>
#include <string>

#include "unified/assets/pack.h"
#include "unified/assets/tensor.h"

namespace orvane::unified::py {

namespace nb = nanobind;

// numpy.asarray(obj) viewed as a core ArrayView; `keep` holds what the view
// points into.  TypeError for non-numeric arrays.
ArrayView view_of(nb::handle obj, nb::object& keep);

// A numpy array over `t`'s storage; `owner` shares ownership of the object
// that holds `t`.
template <class T>
nb::object to_numpy(const std::shared_ptr<const void>& owner, const Tensor<T>& t);

// Every member of an npz archive, in the archive's order, as a dict of numpy
// arrays (numpy.load with pickled objects refused).
nb::dict load_npz(nb::handle file);

// Member lookup over a dict of numpy arrays: KeyError(name) when absent.
// Views stay valid while `arrays` lives.
class MemberTable {
public:
    explicit MemberTable(nb::dict arrays);
    ArrayView operator()(const std::string& name);
    MemberLookup lookup() { return [this](const std::string& n) { return (*this)(n); }; }

private:
    nb::dict arrays_;
    std::map<std::string, std::pair<nb::object, ArrayView>> cache_;
};

// A parsed JSON value as the Python object Python's JSON reader would give.
nb::object json_to_py(const Json& x);

}  // namespace orvane::unified::py
