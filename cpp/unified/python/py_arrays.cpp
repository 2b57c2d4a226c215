/*
 * Moves data between numpy and the core's typed arrays. view_of exposes any numeric numpy array as
 * a byte-strided ArrayView, and to_numpy does the reverse over core storage. MemberTable caches
 * views of the members of a dict such as load_npz returns, so each member is converted once.
 * json_to_py rebuilds parsed JSON as Python lists, dicts and scalars. Converted arrays are held in
 * nb::object slots beside the views that point into them.
 */
#include "py_arrays.h"

#include <optional>

#include "numpy_arrays.h"
#include "unified/errors.h"

namespace orvane::unified::py {

// Array element types outside these (complex, text, dates, records, objects)
// are refused: nothing here reads them as numbers.
static std::optional<DType> dtype_from(nb::dlpack::dtype t) {
    using C = nb::dlpack::dtype_code;
    const auto code = static_cast<C>(t.code);
    // Only single-lane types count; vector types are refused whatever their code.
    if (t.lanes == 1) {
        if (code == C::Bool && t.bits == 8) return DType::Bool;
        if (code == C::Int) {
            switch (t.bits) { case 8: return DType::I8; case 16: return DType::I16; case 32: return DType::I32; case 64: return DType::I64; }
        }
        if (code == C::UInt) {
            switch (t.bits) { case 8: return DType::U8; case 16: return DType::U16; case 32: return DType::U32; case 64: return DType::U64; }
        }
        if (code == C::Float) {
            switch (t.bits) { case 16: return DType::F16; case 32: return DType::F32; case 64: return DType::F64; }
        }
    }
    return std::nullopt;
}

// str(arr.dtype): "complex64", "<U1", "datetime64[s]".
static std::string dtype_text(nb::handle arr) {
    PyObject* s = PyObject_Str(arr.attr("dtype").ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s).c_str();
}

ArrayView view_of(nb::handle obj, nb::object& keep) {
    nb::object arr = native_order(numpy().attr("asarray")(obj));
    nb::ndarray<nb::ro> nd;
    // try_cast fails for dtypes nanobind cannot describe, such as object or text arrays; that and
    // any unlisted dtype both end in the TypeError, e.g. "... got an array of complex64".
    const std::optional<DType> dtype = nb::try_cast(arr, nd, false) ? dtype_from(nd.dtype()) : std::nullopt;
    if (!dtype) throw TypeError("expected an array of real numbers, got an array of " + dtype_text(arr));
    ArrayView v;
    v.dtype = *dtype;
    v.data = nd.data();
    const std::size_t item = nd.itemsize();
    for (std::size_t i = 0; i < nd.ndim(); ++i) {
        v.shape.push_back(nd.shape(i));
        // nanobind gives strides in elements while ArrayView takes bytes, so a C-contiguous 2 x 3
        // float32 array gets (3, 1) times 4, which is (12, 4).
        v.strides.push_back(static_cast<std::ptrdiff_t>(nd.stride(i)) * static_cast<std::ptrdiff_t>(item));
    }
    // `keep` is set last, so a throw above leaves the caller's `keep` as it was.
    keep = arr;
    return v;
}

template <class T>
nb::object to_numpy(const std::shared_ptr<const void>& owner, const Tensor<T>& t) {
    // The capsule owns a copy of the shared_ptr, so the core object lives until numpy frees the
    // array.
    auto* hold = new std::shared_ptr<const void>(owner);
    nb::capsule cap(hold, [](void* p) noexcept { delete static_cast<std::shared_ptr<const void>*>(p); });
    std::vector<std::size_t> shape = t.shape;
    // Zero-size arrays still need a valid pointer for numpy.
    static T dummy{};
    void* data = t.data.empty() ? static_cast<void*>(&dummy) : const_cast<T*>(t.data.data());
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.data(), cap).cast();
}

template nb::object to_numpy<std::int64_t>(const std::shared_ptr<const void>&, const Tensor<std::int64_t>&);
template nb::object to_numpy<double>(const std::shared_ptr<const void>&, const Tensor<double>&);
template nb::object to_numpy<float>(const std::shared_ptr<const void>&, const Tensor<float>&);

nb::dict load_npz(nb::handle file) {
    nb::object z = nb::module_::import_("numpy").attr("load")(file, nb::arg("allow_pickle") = false);
    nb::dict out;
    try {
        // z[k] reads the member from the archive; if a read fails, the file is closed before the
        // error propagates.
        for (nb::handle k : z.attr("files")) out[k] = z[k];
    } catch (...) {
        z.attr("close")();
        throw;
    }
    z.attr("close")();
    return out;
}

MemberTable::MemberTable(nb::dict arrays) : arrays_(std::move(arrays)) {}

ArrayView MemberTable::operator()(const std::string& name) {
    auto it = cache_.find(name);
    // A cached name returns the view made the first time, whose array the cache still holds.
    if (it != cache_.end()) return it->second.second;
    nb::str key(name.c_str());
    if (!arrays_.contains(key)) throw KeyError(name);
    nb::object keep;
    ArrayView v;
    try {
        v = view_of(arrays_[key], keep);
    } catch (const TypeError& e) {
        // The member's name is prefixed, e.g. "archive member 'W': expected an array of real
        // numbers, ...".
        throw TypeError("archive member '" + name + "': " + e.what());
    }
    cache_.emplace(name, std::make_pair(keep, v));
    return v;
}

nb::object json_to_py(const Json& x) {
    switch (x.type()) {
        case Json::value_t::null: return nb::none();
        case Json::value_t::boolean: return nb::bool_(x.get<bool>());
        case Json::value_t::number_integer: return nb::int_(x.get<long long>());
        // Unsigned values are read as unsigned long long, so values above the signed range keep
        // their exact value in the Python int.
        case Json::value_t::number_unsigned: return nb::int_(x.get<unsigned long long>());
        case Json::value_t::number_float: return nb::float_(x.get<double>());
        // The length is passed so that strings holding NUL bytes arrive whole.
        case Json::value_t::string: return nb::str(x.get<std::string>().c_str(), x.get<std::string>().size());
        case Json::value_t::array: {
            nb::list l;
            for (const auto& e : x) l.append(json_to_py(e));
            return l;
        }
        case Json::value_t::object: {
            nb::dict d;
            for (const auto& [k, v] : x.items()) d[nb::str(k.c_str(), k.size())] = json_to_py(v);
            return d;
        }
        // Any other kind of value, such as binary data, becomes None.
        default: return nb::none();
    }
}

}  // namespace orvane::unified::py
