/*
 * Exposes the chain's Renderer core to Python as the class Renderer, which also keeps the chain
 * and color objects it was built from. Construction accepts only a LitertChain and picks an RGB
 * thread count once. feed takes any array-like PCM as float32. The rendering calls run the core
 * without the GIL under a per-call Busy guard, then turn its frame records into a list of (index,
 * memoryview) tuples. A memoryview reuses one shared numpy array per run of records from the same
 * chunk. Chunk indices from Python are range-checked before they reach the core.
 */
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "bindings.h"
#include "kernels_py.h"
#include "litert_chain.h"
#include "model_host/chain/renderer.h"
#include "renderer_py.h"

namespace orvane::model_host::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Marks the renderer busy for one call; a call from another thread while it
// renders with the GIL released would race on its buffers.
class Busy {
public:
    // exchange is an atomic test-and-set, so when two threads enter at once exactly one sees false
    // and proceeds; the other gets a RuntimeError and never touches the flag's owner.
    explicit Busy(RendererBinding& r) : r_(r) {
        if (r_.busy.exchange(true)) throw std::runtime_error("renderer is in use by another thread");
    }
    // Runs on normal return and on exceptions alike, so a failing core call still leaves the
    // renderer usable.
    ~Busy() { r_.busy.store(false); }

private:
    RendererBinding& r_;
};

// A callable rgb_threads on the host module takes precedence over the processor count.
int renderer_rgb_threads() {
    nb::module_ host = nb::module_::import_("orvane._ondrel2._model_host");
    if (nb::hasattr(host, "rgb_threads")) return nb::cast<int>(host.attr("rgb_threads")());
    // hardware_concurrency may report 0, hence the floor of 1; e.g. 16 CPUs give 16/3 = 5 threads,
    // 2 CPUs give 0 then clamp to 1, and 32 give 10 then clamp to 8.
    const int cpus = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(cpus / 3, 1, 8);
}

}  // namespace

// One numpy array is made per run of consecutive records that share a chunk, so a list alternating
// between two chunks builds a new array at each switch.
nb::list records_to_python(const std::vector<FrameRecord>& recs) {
    nb::list out;
    const ChunkPixels* chunk = nullptr;
    nb::object chunk_arr, view;
    for (const FrameRecord& r : recs) {
        if (r.chunk.get() != chunk) {
            chunk = r.chunk.get();
            // A heap copy of the shared_ptr is owned by the capsule and deleted when the array is
            // collected, keeping the chunk's bytes alive as long as any view of them.
            auto* keep = new std::shared_ptr<const ChunkPixels>(r.chunk);
            nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<std::shared_ptr<const ChunkPixels>*>(p); });
            std::size_t shape[2] = {chunk->frames, FRAME_BYTES};
            chunk_arr = nb::ndarray<nb::numpy, const std::uint8_t>(chunk->bytes.get(), 2, shape, owner).cast();
        }
        // A repeat record reuses the previous memoryview object, so successive tuples may hold the
        // very same view.
        if (!r.repeat || !view.is_valid())
            view = nb::steal(PyMemoryView_FromObject(chunk_arr[nb::int_(r.row)].ptr()));
        // PyMemoryView_FromObject returns null with a Python error set; stealing null leaves an
        // invalid object, and that pending error is raised.
        if (!view.is_valid()) throw nb::python_error();
        out.append(nb::make_tuple(r.index, view));
    }
    return out;
}

Renderer& renderer_core(nb::handle renderer) { return *nb::cast<RendererBinding&>(renderer).core; }

namespace {

template <class F>
nb::list render(RendererBinding& self, F&& step) {
    std::vector<FrameRecord> recs;
    {
        Busy busy(self);
        nb::gil_scoped_release nogil;
        recs = step(*self.core);
    }
    return records_to_python(recs);
}

// A chunk index whose sample offsets fit the core's 64-bit arithmetic (about
// 3.6e14 chunks, far beyond any stream); beyond that an OverflowError rather
// than a wrapped offset.
std::int64_t chunk_index(std::int64_t ci) {
    // 2^40 is about 1.1e12 chunks; both signs are checked so negative indices are accepted within
    // the same bound.
    constexpr std::int64_t LIMIT = std::int64_t{1} << 40;
    if (ci > LIMIT || ci < -LIMIT) {
        PyErr_SetString(PyExc_OverflowError, "chunk index out of range");
        throw nb::python_error();
    }
    return ci;
}

void feed(RendererBinding& self, nb::handle pcm) {
    nb::object a = nb::module_::import_("numpy").attr("asarray")(pcm, "dtype"_a = "float32");
    // An empty input returns before the dimension check, so an empty array of any shape is
    // accepted and feeds nothing.
    if (nb::cast<std::size_t>(a.attr("size")) == 0) return;
    if (nb::cast<int>(a.attr("ndim")) != 1) throw nb::value_error("one-dimensional PCM required");
    // No conversion is asked for, since asarray already gave float32; the stride is forwarded so
    // the core can step through a non-contiguous view.
    auto v = nb::cast<nb::ndarray<const float, nb::ndim<1>>>(a, false);
    Busy busy(self);
    self.core->feed(v.data(), v.shape(0), v.stride(0));
}

}  // namespace

void bind_renderer(nb::module_& m) {
    nb::class_<RendererBinding>(m, "Renderer")
        .def(
            "__init__",
            [](RendererBinding* self, nb::object chain, nb::object cc) {
                // Checked before the cast so a wrong argument raises TypeError naming its actual
                // type.
                if (!nb::isinstance<LitertChain>(chain))
                    throw nb::type_error(("Renderer needs a LitertChain, got " +
                                          std::string(nb::type_name(chain.type()).c_str())).c_str());
                LitertChain& c = nb::cast<LitertChain&>(chain);
                const ColorCorrect* core_cc = color_core(cc);
                // Everything that can throw runs before the placement new, so a failure leaves no
                // half-built binding.
                const int threads = renderer_rgb_threads();
                auto core = std::make_unique<Renderer>(c, core_cc, threads);
                auto* r = new (self) RendererBinding();
                // Holding the Python objects keeps alive the chain and color correction the core
                // refers to.
                r->chain = chain;
                r->cc = cc;
                r->core = std::move(core);
            },
            "chain"_a, "cc"_a.none() = nb::none())
        .def_ro("chain", &RendererBinding::chain)
        .def_ro("cc", &RendererBinding::cc)
        .def_prop_ro("rgb_threads", [](const RendererBinding& s) { return s.core->rgb_threads(); })
        .def_prop_ro("ci", [](const RendererBinding& s) { return s.core->ci(); })
        .def_prop_ro("px_frame", [](const RendererBinding& s) { return s.core->px_frame(); })
        .def_prop_ro("fed_samples", [](const RendererBinding& s) { return s.core->fed_samples(); })
        .def_prop_ro("buf_base", [](const RendererBinding& s) { return s.core->buf_base(); })
        .def_prop_ro("_c_n", [](const RendererBinding& s) { return s.core->c_n(); })
        .def_prop_ro("_c_wall", [](const RendererBinding& s) { return s.core->c_wall(); })
        .def("rtf", [](const RendererBinding& s) { return s.core->rtf(); })
        .def("reset", [](RendererBinding& s) { Busy b(s); s.core->reset(); })
        .def("feed", &feed, "pcm"_a)
        .def("ready_chunks", [](RendererBinding& s) { return render(s, [](Renderer& r) { return r.ready_chunks(); }); })
        .def("flush_chunks", [](RendererBinding& s) { return render(s, [](Renderer& r) { return r.flush_chunks(); }); })
        .def("_process_chunk",
             [](RendererBinding& s, std::int64_t ci) {
                 // Called only for its range check; the value is discarded.
                 chunk_index(ci);
                 return render(s, [ci](Renderer& r) { return r.process_chunk(ci); });
             },
             "ci"_a)
        .def_static("_need", [](std::int64_t ci) { return Renderer::need(chunk_index(ci)); }, "ci"_a)
        .def("_window", [](RendererBinding& s, std::int64_t ci) {
            chunk_index(ci);
            // The window is written into a fresh zeroed array while the GIL stays held.
            nb::object w = nb::module_::import_("numpy").attr("zeros")(WIN_SAMPLES, "dtype"_a = "float32");
            Busy b(s);
            s.core->window(ci, nb::cast<nb::ndarray<float, nb::c_contig>>(w, false).data());
            return w;
        }, "ci"_a);
}

}  // namespace orvane::model_host::py
