// PCM conversion and linear resampling of pushed speech.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "bindings.h"
#include "owned_array.h"
#include "streaming/runtime/pcm.h"
#include "streaming/production/pcm_buffer.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::streaming::py {
namespace {

// C-contiguous without changing the shape (a 0-d array stays 0-d).
nb::object as_contiguous(nb::handle x) {
    return nb::module_::import_("numpy").attr("require")(x, nb::none(), "C");
}

template <typename T>
bool try_to_f32(nb::handle arr, float full_scale, nb::object& result) {
    nb::ndarray<const T, nb::c_contig, nb::device::cpu> in;
    if (!nb::try_cast(arr, in, false)) return false;
    std::vector<std::size_t> shape(in.ndim());
    for (std::size_t d = 0; d < in.ndim(); ++d) shape[d] = in.shape(d);
    auto out = new_array<float>(shape);
    {
        nb::gil_scoped_release unlocked;
        to_f32_scaled(in.data(), in.size(), full_scale, out.data);
    }
    result = std::move(out.array);
    return true;
}

nb::object i16_to_f32(nb::handle arr, float full_scale) {
    nb::object a = as_contiguous(arr);
    nb::object r;
    if (try_to_f32<std::int16_t>(a, full_scale, r) || try_to_f32<float>(a, full_scale, r) ||
        try_to_f32<double>(a, full_scale, r) || try_to_f32<std::int32_t>(a, full_scale, r) ||
        try_to_f32<std::int64_t>(a, full_scale, r) || try_to_f32<std::uint8_t>(a, full_scale, r) ||
        try_to_f32<std::uint16_t>(a, full_scale, r))
        return r;
    // Any other real array (another byte order, bool, half floats, wider
    // unsigned) converts to float32 as numpy converts it.
    nb::object kind = nb::getattr(nb::getattr(a, "dtype", nb::none()), "kind", nb::none());
    if (!kind.is_none() && nb::str("biuf").attr("__contains__")(kind).equal(nb::bool_(true)) &&
        try_to_f32<float>(a.attr("astype")("float32"), full_scale, r))
        return r;
    throw nb::type_error("PCM samples must be a numeric array");
}

// A rate as a whole number when it is one (Python or numpy integers).
std::optional<std::int64_t> whole_rate(nb::handle rate) {
    PyObject* i = PyNumber_Index(rate.ptr());
    if (!i) {
        PyErr_Clear();
        return std::nullopt;
    }
    const long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

double real_rate(nb::handle rate) {
    const double v = PyFloat_AsDouble(rate.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Output length of `size` samples from src_sr to dst_sr Hz: exact integer
// arithmetic for whole rates, double arithmetic for any other numbers.
std::size_t output_length(std::size_t size, nb::handle src_sr, nb::handle dst_sr) {
    const auto whole_src = whole_rate(src_sr), whole_dst = whole_rate(dst_sr);
    double n = 0.0;
    if (whole_src && whole_dst) {
        const auto k = resampled_length(static_cast<std::int64_t>(size), *whole_src, *whole_dst);
        if (!k) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero: a source rate of 0 Hz");
            throw nb::python_error();
        }
        if (*k <= 0) return 0;
        n = static_cast<double>(*k);
    } else {
        const auto k = resampled_length_real(static_cast<std::int64_t>(size), real_rate(src_sr), real_rate(dst_sr));
        if (!k) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero: a source rate of 0 Hz");
            throw nb::python_error();
        }
        if (std::isnan(*k)) throw nb::value_error("these sample rates give no sample count");
        if (*k <= 0.0) return 0;
        n = *k;
    }
    // Beyond any array's reach: no allocation is attempted.
    if (n >= static_cast<double>(PTRDIFF_MAX / 8)) throw std::bad_alloc();
    return static_cast<std::size_t>(n);
}

template <typename T>
bool try_resample(nb::handle arr, nb::handle src_sr, nb::handle dst_sr, nb::object& result) {
    nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu> in;
    if (!nb::try_cast(arr, in, false)) return false;
    const std::size_t size = in.shape(0);
    const std::size_t count = output_length(size, src_sr, dst_sr);
    auto out = new_array<T>({count});
    if (count > 0) {
        nb::gil_scoped_release unlocked;
        resample_linear_into(in.data(), size, count, out.data);
    }
    result = std::move(out.array);
    return true;
}

nb::object resample_linear(nb::object pcm, nb::object src_sr, nb::object dst_sr) {
    // Same rate or nothing to resample: the very array that came in.
    if (src_sr.equal(dst_sr)) return pcm;
    if (nb::cast<std::size_t>(pcm.attr("size")) == 0) return pcm;
    if (nb::cast<int>(pcm.attr("ndim")) != 1) throw nb::value_error("one-dimensional PCM required");
    nb::object a = as_contiguous(pcm);
    nb::object r;
    if (try_resample<std::int16_t>(a, src_sr, dst_sr, r) || try_resample<float>(a, src_sr, dst_sr, r) ||
        try_resample<double>(a, src_sr, dst_sr, r) || try_resample<std::int32_t>(a, src_sr, dst_sr, r) ||
        try_resample<std::int64_t>(a, src_sr, dst_sr, r))
        return r;
    throw nb::type_error("PCM samples must be an int16, int32, int64, float32 or float64 array");
}

// Refuses, at the caller's push, a rate that would fail the stream later: a
// value that is no real number (text, None, a flag) with TypeError, one
// outside the rates taken (0, negative, not finite, absurd) with ValueError.
void check_sample_rate(nb::handle rate) {
    const nb::object real = nb::module_::import_("numbers").attr("Real");
    const nb::object np_bool = nb::module_::import_("numpy").attr("bool_");
    if (PyBool_Check(rate.ptr()) || nb::isinstance(rate, np_bool) || !nb::isinstance(rate, real)) {
        const std::string type = nb::cast<std::string>(nb::type_name(rate.type()));
        throw nb::type_error(("push_audio: sample_rate must be a number of Hz, not " + type).c_str());
    }
    double hz = PyFloat_AsDouble(rate.ptr());
    if (hz == -1.0 && PyErr_Occurred()) {
        // A whole number too big for a float is as far out of range as infinity.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        hz = INFINITY;
    }
    if (!input_rate_ok(hz)) {
        const std::string shown = nb::cast<std::string>(nb::repr(rate));
        throw nb::value_error(("push_audio: sample_rate must be from 4000 to 384000 Hz, not " + shown).c_str());
    }
}

// A read-only view of the buffer's samples that keeps their block alive.
nb::ndarray<nb::numpy, const float, nb::ndim<1>> buffer_view(const PcmBuffer& b) {
    static const float kNone = 0.0f;
    auto* keep = new std::shared_ptr<float[]>(b.block());
    nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<std::shared_ptr<float[]>*>(p); });
    const float* data = b.data() ? b.data() : &kNone;
    return nb::ndarray<nb::numpy, const float, nb::ndim<1>>(data, {b.size()}, owner);
}

}  // namespace

void bind_pcm(nb::module_& m) {
    m.def("i16_to_f32", &i16_to_f32, "arr"_a, "full_scale"_a,
          "Samples as float32, each divided by full_scale; same shape.");
    m.def("resample_linear", &resample_linear, "pcm"_a, "src_sr"_a, "dst_sr"_a,
          "Linear resampling of one-dimensional PCM (rates in Hz, any real numbers); the same array when\n"
          "the rates agree or it is empty.");
    m.def("pcm_bytes_seconds", &pcm_bytes_seconds, "nbytes"_a, "sample_rate"_a,
          "Seconds of 16-bit PCM bytes at sample_rate (0 counts as 1).");
    m.def("check_sample_rate", &check_sample_rate, "rate"_a,
          "Raises TypeError for a rate that is no real number, ValueError for one outside 4000..384000 Hz.");

    nb::class_<PcmBuffer>(m, "PcmBuffer", "An utterance's float samples, grown by amortised appends.")
        .def(nb::init<>())
        .def(
            "append_i16",
            [](PcmBuffer& b, nb::ndarray<const std::int16_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> pcm,
               float full_scale) {
                nb::gil_scoped_release unlocked;
                b.append_i16(pcm.data(), pcm.shape(0), full_scale);
            },
            "pcm"_a, "full_scale"_a, "int16 samples appended, each divided by full_scale.")
        .def(
            "pad_to",
            [](PcmBuffer& b, std::int64_t n) { b.pad_to(static_cast<std::size_t>(std::max<std::int64_t>(n, 0))); },
            "n"_a, "Zeros appended up to n samples.")
        .def("clear", &PcmBuffer::clear, "Empty again; earlier views keep their samples.")
        .def_prop_ro("size", &PcmBuffer::size)
        .def_prop_ro("capacity", &PcmBuffer::capacity)
        .def("__len__", &PcmBuffer::size)
        .def("view", &buffer_view, "The samples so far, read-only, unchanged by later appends.");
}

}  // namespace orvane::streaming::py
