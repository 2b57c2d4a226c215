// px_to_rgb888, px_to_rgb888_chunk, the RGB pool and its worker count.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "kernels_py.h"
#include "py_int.h"
#include "model_host/chain/rgb.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::model_host::py {
namespace {

// One planar (3, H, W) image as a contiguous float32 or float64 array; other
// numeric types go through float64.
struct Planar {
    nb::object keep;
    const void* data = nullptr;
    bool is_double = false;
    std::size_t h = 0, w = 0;
};

Planar planar(nb::handle v) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object a = np.attr("asarray")(v);
    const std::string dt = nb::cast<std::string>(a.attr("dtype").attr("name"));
    const bool f32 = dt == "float32";
    if (nb::cast<int>(a.attr("ndim")) != 3 || nb::cast<std::size_t>(a.attr("shape")[0]) != 3) {
        throw nb::value_error("a planar (3, H, W) image is required");
    }
    a = np.attr("ascontiguousarray")(a, "dtype"_a = f32 ? "float32" : "float64");
    Planar p;
    if (f32) {
        auto t = nb::cast<nb::ndarray<const float, nb::ndim<3>, nb::c_contig>>(a);
        p.data = t.data();
        p.h = t.shape(1);
        p.w = t.shape(2);
    } else {
        auto t = nb::cast<nb::ndarray<const double, nb::ndim<3>, nb::c_contig>>(a);
        p.data = t.data();
        p.is_double = true;
        p.h = t.shape(1);
        p.w = t.shape(2);
    }
    p.keep = a;
    return p;
}

// The frames of a chunk, each checked to hold one FH x FW frame.
std::vector<Planar> frames_of(nb::handle px) {
    std::vector<Planar> frames;
    for (nb::handle v : px) {
        Planar p = planar(v);
        if (p.h * p.w != FRAME_PIXELS) throw nb::value_error("a frame of 3 x 720 x 416 values is required");
        frames.push_back(std::move(p));
    }
    return frames;
}

std::vector<FrameRef> refs_of(const std::vector<Planar>& frames) {
    std::vector<FrameRef> refs(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) refs[k] = FrameRef{frames[k].data, frames[k].is_double};
    return refs;
}

nb::object new_chunk(std::size_t n, std::uint8_t*& data) {
    // Not cleared: every row is written before anyone reads it.
    data = new std::uint8_t[n ? n * FRAME_BYTES : 1];
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<std::uint8_t*>(p); });
    const std::size_t shape[4] = {n, static_cast<std::size_t>(FH), static_cast<std::size_t>(FW), 3};
    return nb::cast(nb::ndarray<nb::numpy, std::uint8_t>(data, 4, shape, owner));
}

struct PoolHandle {
    std::size_t max_workers;
};

}  // namespace

int rgb_threads_py() {
    nb::module_ m = nb::module_::import_("orvane._ondrel2._model_host");
    // Through the module attribute, so that it can be replaced from Python.
    if (!nb::hasattr(m, "effective_cpu_count")) return rgb_threads();
    return rgb_threads(nb::cast<int>(m.attr("effective_cpu_count")()));
}

void bind_rgb(nb::module_& m) {
    m.attr("RGB_THREADS_ENV") = RGB_THREADS_ENV;

    nb::class_<PoolHandle>(m, "_RgbPool")
        .def_ro("max_workers", &PoolHandle::max_workers)
        .def_prop_ro("thread_name_prefix", [](const PoolHandle&) { return std::string(RGB_THREAD_PREFIX); });

    m.def("px_to_rgb888", [](nb::handle px_chw, nb::handle cc) {
        const ColorCorrect* core = color_core(cc);
        Planar p = planar(px_chw);
        const std::size_t n = p.h * p.w;
        nb::bytes out(nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(3 * n))));
        if (!out.is_valid()) throw nb::python_error();
        auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out.ptr()));
        {
            nb::gil_scoped_release nogil;
            if (p.is_double) px_to_rgb888(static_cast<const double*>(p.data), n, core, dst);
            else px_to_rgb888(static_cast<const float*>(p.data), n, core, dst);
        }
        return out;
    }, "px_chw"_a, "cc"_a.none() = nb::none());

    m.def("px_to_rgb888_chunk", [](nb::handle px, nb::handle cc, nb::handle threads) {
        const ColorCorrect* core = color_core(cc);
        const std::int64_t want = as_int64(threads);
        const std::vector<Planar> frames = frames_of(px);
        const std::vector<FrameRef> refs = refs_of(frames);
        std::uint8_t* data = nullptr;
        nb::object out = new_chunk(frames.size(), data);
        const int workers = static_cast<int>(std::clamp<std::int64_t>(want, 1, 1 << 20));
        {
            nb::gil_scoped_release nogil;
            convert_chunk(refs.data(), refs.size(), core, data, workers);
        }
        return out;
    }, "px"_a, "cc"_a.none() = nb::none(), "threads"_a = 1);

    m.def("_rgb_convert_range", [](nb::handle px, nb::handle u8, std::size_t lo, std::size_t hi, nb::handle cc) {
        const ColorCorrect* core = color_core(cc);
        // No implicit conversion: frames written into a converted copy would
        // never reach the caller's array.
        nb::ndarray<std::uint8_t, nb::ndim<4>, nb::c_contig> out;
        if (!nb::try_cast(u8, out, false) || out.shape(1) != static_cast<std::size_t>(FH) || out.shape(2) != static_cast<std::size_t>(FW) ||
            out.shape(3) != 3) {
            throw nb::value_error("the output must be a writable C-contiguous (n, 720, 416, 3) uint8 array");
        }
        const std::vector<Planar> frames = frames_of(px);
        if (lo > hi || hi > frames.size() || hi > out.shape(0)) throw nb::index_error("frame range out of bounds");
        const std::vector<FrameRef> refs = refs_of(frames);
        nb::gil_scoped_release nogil;
        convert_range(refs.data(), out.data(), lo, hi, core);
    }, "px"_a, "u8"_a, "lo"_a, "hi"_a, "cc"_a.none());

    // The float32 conversion paths, for tests and benchmarks: the names this
    // processor can run, the one in effect, and forcing one (None: the best).
    m.def("_rgb_paths", [] {
        std::vector<std::string> names;
        for (RgbPath p : rgb_paths_supported()) names.emplace_back(rgb_path_name(p));
        return names;
    });
    m.def("_rgb_path", [] { return std::string(rgb_path_name(rgb_path())); });
    m.def("_rgb_force_path", [](std::optional<std::string> name) {
        if (!name) return rgb_force_path(std::nullopt);
        const auto path = rgb_path_from_name(*name);
        if (!path) throw nb::value_error(("unknown RGB888 path " + *name).c_str());
        rgb_force_path(*path);  // std::invalid_argument reaches Python as ValueError
    }, "name"_a.none());

    m.def("rgb_threads", &rgb_threads_py);
    m.def("_rgb_pool", [](int n) { return PoolHandle{rgb_pool(n).size()}; }, "n"_a);
    m.def("_rgb_pool_workers", []() -> nb::object {
        auto n = rgb_pool_size();
        if (!n) return nb::none();
        return nb::int_(*n);
    });
    // `_RGB_POOL` reads the pool as it is now: None until the first chunk that
    // needs it, then a handle naming its worker count.
    m.def("__getattr__", [](const std::string& name) -> nb::object {
        if (name == "_RGB_POOL") {
            auto n = rgb_pool_size();
            if (!n) return nb::none();
            return nb::cast(PoolHandle{*n});
        }
        PyErr_Format(PyExc_AttributeError, "module 'orvane._ondrel2._model_host' has no attribute '%s'",
                     name.c_str());
        throw nb::python_error();
    });
}

}  // namespace orvane::model_host::py
