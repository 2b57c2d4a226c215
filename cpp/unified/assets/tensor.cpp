/*
 * Converts a strided view of a foreign array into a C-ordered Tensor of int64, double or float.
 * convert copies the bytes with one memcpy when the view already holds the target type in C order.
 * Otherwise it walks the view's indices in C order with a running byte offset. For each element,
 * read_one decodes the value by dtype, and from_double supplies the out-of-range rule for int64.
 * item_size and c_contiguous decide whether the fast copy applies.
 */
#include "unified/assets/tensor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "unified/errors.h"
#include "unified/assets/float16.h"

namespace orvane::unified {

const char* dtype_name(DType t) {
    switch (t) {
        case DType::Bool: return "bool";
        case DType::I8: return "int8";
        case DType::I16: return "int16";
        case DType::I32: return "int32";
        case DType::I64: return "int64";
        case DType::U8: return "uint8";
        case DType::U16: return "uint16";
        case DType::U32: return "uint32";
        case DType::U64: return "uint64";
        case DType::F16: return "float16";
        case DType::F32: return "float32";
        case DType::F64: return "float64";
    }
    return "?";
}

// Goes through checked_count, so a shape whose product overflows raises ValueError rather than
// wrapping.
std::size_t ArrayView::size() const { return checked_count(shape); }

static std::size_t item_size(DType t) {
    switch (t) {
        case DType::Bool: case DType::I8: case DType::U8: return 1;
        case DType::I16: case DType::U16: case DType::F16: return 2;
        case DType::I32: case DType::U32: case DType::F32: return 4;
        // Every other dtype here is eight bytes wide: int64, uint64 and float64.
        default: return 8;
    }
}

bool ArrayView::c_contiguous() const {
    std::ptrdiff_t st = static_cast<std::ptrdiff_t>(item_size(dtype));
    // Walks the axes from last to first, comparing each stride with the one a C-ordered array
    // would have. For float32 of shape (2, 3) that is 12 then 4. An axis of length 1 is never
    // stepped, so its stride may be anything.
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (shape[i] != 1 && strides[i] != st) return false;
        st *= static_cast<std::ptrdiff_t>(shape[i]);
    }
    return true;
}

namespace {

template <class T>
T from_double(double d) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        // The x86 conversion numpy relies on: out of range or NaN gives INT64_MIN.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    } else {
        return static_cast<T>(d);
    }
}

template <class T>
T read_one(DType t, const unsigned char* p) {
    switch (t) {
        case DType::Bool: { std::uint8_t v; std::memcpy(&v, p, 1); return static_cast<T>(v != 0); }
        case DType::I8: { std::int8_t v; std::memcpy(&v, p, 1); return static_cast<T>(v); }
        case DType::I16: { std::int16_t v; std::memcpy(&v, p, 2); return static_cast<T>(v); }
        case DType::I32: { std::int32_t v; std::memcpy(&v, p, 4); return static_cast<T>(v); }
        case DType::I64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<T>(v); }
        case DType::U8: { std::uint8_t v; std::memcpy(&v, p, 1); return static_cast<T>(v); }
        case DType::U16: { std::uint16_t v; std::memcpy(&v, p, 2); return static_cast<T>(v); }
        case DType::U32: { std::uint32_t v; std::memcpy(&v, p, 4); return static_cast<T>(v); }
        case DType::U64: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<T>(v); }
        case DType::F16: {
            std::uint16_t bits; std::memcpy(&bits, p, 2);
            const float v = half_to_float(bits);
            // Half and single floats are widened to double first, so the int64 range rule applies
            // to them as well.
            if constexpr (std::is_same_v<T, std::int64_t>) return from_double<T>(static_cast<double>(v));
            else return static_cast<T>(v);
        }
        case DType::F32: {
            float v; std::memcpy(&v, p, 4);
            if constexpr (std::is_same_v<T, std::int64_t>) return from_double<T>(static_cast<double>(v));
            else return static_cast<T>(v);
        }
        case DType::F64: {
            double v; std::memcpy(&v, p, 8);
            return from_double<T>(v);
        }
    }
    return T{};
}

}  // namespace

template <class T>
Tensor<T> convert(const ArrayView& v) {
    Tensor<T> out(v.shape);
    const std::size_t n = out.size();
    // A shape with a zero length returns here, before the data pointer is read.
    if (n == 0) return out;
    const auto* base = static_cast<const unsigned char*>(v.data);
    // memcpy is only valid when the source bytes already have the target type laid out in C order.
    if (v.dtype == dtype_of<T>() && v.c_contiguous()) {
        std::memcpy(out.data.data(), base, n * sizeof(T));
        return out;
    }
    const std::size_t nd = v.shape.size();
    std::vector<std::size_t> idx(nd, 0);
    std::ptrdiff_t off = 0;
    for (std::size_t k = 0; k < n; ++k) {
        out.data[k] = read_one<T>(v.dtype, base + off);
        // Advances the index like an odometer. The last axis steps by its stride; when an axis
        // wraps, the offset moves back by its stride times (length - 1) and the carry passes to
        // the axis before. For shape (2, 3) the offsets run 0, s1, 2 s1, s0, s0 + s1, s0 + 2 s1.
        for (std::size_t a = nd; a-- > 0;) {
            if (++idx[a] < v.shape[a]) { off += v.strides[a]; break; }
            off -= v.strides[a] * static_cast<std::ptrdiff_t>(idx[a] - 1);
            idx[a] = 0;
        }
    }
    return out;
}

// Explicit instantiations for the three element types that the header declares extern.
template Tensor<std::int64_t> convert<std::int64_t>(const ArrayView&);
template Tensor<double> convert<double>(const ArrayView&);
template Tensor<float> convert<float>(const ArrayView&);

}  // namespace orvane::unified
