// _SlidingPCM: the renderer's store of fed audio, addressed by absolute
// sample offsets.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <climits>
#include <memory>

#include "kernels_py.h"
#include "model_host/chain/pcm_buffer.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::model_host::py {
namespace {

using ConstVec = nb::ndarray<nb::numpy, const float, nb::ndim<1>>;

// A read-only numpy view of part of the backing array that keeps that array
// alive, so a view that outlives a reallocation never reads freed memory.
nb::object storage_view(const SlidingPcm& b, std::size_t from, std::size_t n) {
    // Before any storage exists, an empty float32 array stands in rather than a view on a null
    // pointer.
    if (!b.storage()) {
        return nb::module_::import_("numpy").attr("empty")(0, "dtype"_a = "float32");
    }
    // A heap copy of the shared pointer, deleted by the capsule when numpy frees the view, so the
    // backing block lives as long as any view of it.
    auto* keep = new std::shared_ptr<float[]>(b.storage());
    nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<std::shared_ptr<float[]>*>(p); });
    // `from` and `n` are offsets into the storage: `live` passes start() and live_size(),
    // `storage` passes 0 and capacity().
    return nb::cast(ConstVec(keep->get() + from, {n}, owner));
}

void append(SlidingPcm& b, nb::handle pcm) {
    nb::module_ np = nb::module_::import_("numpy");
    // Any array-like is converted to float32, so a list of ints is accepted.
    nb::object arr = np.attr("asarray")(pcm, "dtype"_a = np.attr("float32"));
    // Empty input returns before the ndim test, so even an empty 2-D array is a no-op.
    if (nb::cast<std::size_t>(arr.attr("size")) == 0) return;
    if (nb::cast<int>(arr.attr("ndim")) != 1) throw nb::value_error("one-dimensional PCM required");
    nb::ndarray<const float, nb::ndim<1>> view;
    // Without implicit conversion, a strided view such as x[::2] is accepted as is, and its stride
    // in elements goes to append, which reads the samples without a packed copy.
    if (!nb::try_cast(arr, view, false)) {
        // Strides that are not whole samples: take a packed copy.
        arr = np.attr("ascontiguousarray")(arr);
        view = nb::cast<nb::ndarray<const float, nb::ndim<1>>>(arr, false);
    }
    b.append(view.data(), view.shape(0), view.stride(0));
}

// Only exact ints pass: bool, int subclasses and floats are refused. With `positive` the value
// must exceed 0, otherwise it must be at least 0; negative overflow is refused, and positive
// overflow is refused for a capacity but clamped to LLONG_MAX for an offset, so
// discard_before(2**70) acts as discard_before(LLONG_MAX).
std::int64_t exact_int(nb::handle v, const char* message, bool positive) {
    if (!PyLong_CheckExact(v.ptr())) throw nb::value_error(message);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && (positive ? x <= 0 : x < 0))) throw nb::value_error(message);
    if (overflow > 0) {
        if (positive) throw nb::value_error("capacity too large");
        return LLONG_MAX;
    }
    return x;
}

}  // namespace

void bind_pcm(nb::module_& m) {
    nb::class_<SlidingPcm>(m, "_SlidingPCM")
        .def("__init__",
             [](SlidingPcm* self, nb::handle minimum_capacity) {
                 // The default minimum capacity is 51200 samples.
                 new (self) SlidingPcm(exact_int(minimum_capacity, "positive capacity required", true));
             },
             "minimum_capacity"_a = 51200)
        .def_prop_ro("live", [](const SlidingPcm& b) { return storage_view(b, b.start(), b.live_size()); })
        .def_prop_ro("storage", [](const SlidingPcm& b) { return storage_view(b, 0, b.capacity()); })
        .def_prop_ro("minimum_capacity", &SlidingPcm::minimum_capacity)
        .def_prop_ro("start", &SlidingPcm::start)
        .def_prop_ro("end", &SlidingPcm::end)
        .def_prop_ro("base", &SlidingPcm::base)
        .def_prop_ro("fed", &SlidingPcm::fed)
        .def_prop_ro("appended_samples", [](const SlidingPcm& b) { return b.counters().input_samples_copied; })
        .def_prop_ro("moved_samples", [](const SlidingPcm& b) { return b.counters().retained_samples_moved; })
        .def_prop_ro("allocations", [](const SlidingPcm& b) { return b.counters().allocations; })
        .def_prop_ro("aliased_samples_snapshotted",
                     [](const SlidingPcm& b) { return b.counters().aliased_samples_snapshotted; })
        .def_prop_ro("peak_capacity", [](const SlidingPcm& b) { return b.counters().peak_backing_bytes / 4; })
        .def("append", &append, "pcm"_a)
        .def("discard_before",
             [](SlidingPcm& b, nb::handle absolute_sample) {
                 b.discard_before(
                     exact_int(absolute_sample, "nonnegative absolute sample offset required", false));
             },
             "absolute_sample"_a)
        .def("_allocate",
             [](SlidingPcm& b, std::int64_t capacity) {
                 // Rejects capacities below the live count so that allocate never drops live
                 // samples; a negative capacity also fails here, since the live count is at least
                 // zero.
                 if (capacity < static_cast<std::int64_t>(b.live_size())) {
                     throw nb::value_error("capacity below the live sample count");
                 }
                 b.allocate(static_cast<std::size_t>(capacity));
             },
             "capacity"_a)
        .def("counters", [](const SlidingPcm& b) {
            // A snapshot of the counters taken at the moment of the call.
            const PcmCounters c = b.counters();
            nb::dict d;
            d["live_samples"] = c.live_samples;
            d["backing_bytes"] = c.backing_bytes;
            d["peak_backing_bytes"] = c.peak_backing_bytes;
            d["input_samples_copied"] = c.input_samples_copied;
            d["retained_samples_moved"] = c.retained_samples_moved;
            d["aliased_samples_snapshotted"] = c.aliased_samples_snapshotted;
            d["allocations"] = c.allocations;
            d["absolute_base"] = c.absolute_base;
            d["absolute_fed"] = c.absolute_fed;
            return d;
        });
}

}  // namespace orvane::model_host::py
