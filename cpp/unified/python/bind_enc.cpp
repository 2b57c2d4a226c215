/*
 * Binds the audio encoder for Python. EncPair opens its own trunk and head sessions on the graphs
 * named in an asset pack. Enc.block uses any pk exposing s_trunk, s_head, trunk_in and trunk_out,
 * such as an EncPair, to turn one audio window into per-frame features. The window ends at frame
 * b0 + B + R and is z-scored, then run through the trunk to get columns of kTrunkWidth values. One
 * column is sampled per frame into a B x kTrunkWidth input for the head. The head's B x L x
 * kEmbWidth embedding is reduced to B x kGroups x kEmbWidth group means returned as float16. Both
 * classes expose their Python references through refs so GcSlots can traverse and clear them.
 */
#include <nanobind/stl/string.h>

#include <array>

#include "common/python/gc_slots.h"

#include "bindings.h"
#include "feature_arrays.h"
#include "numpy_arrays.h"
#include "session_factory.h"
#include "unified/features/features.h"
#include "unified/assets/size_limits.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

// The encoder's own sessions on the pack's two encoder graphs.
struct EncPairPy {
    // Sessions and the trunk's input and output names, all Python objects owned by this instance.
    nb::object s_trunk, s_head, trunk_in, trunk_out;

    // Lists every held reference so GcSlots can visit and drop them; a new field must be added
    // here too.
    auto refs() { return std::array{&s_trunk, &s_head, &trunk_in, &trunk_out}; }
    void clear() { drop_refs(refs()); }
};

struct EncPy {
    nb::object pk;

    auto refs() { return std::array{&pk}; }
    void clear() { drop_refs(refs()); }
};

// Joins pk.root with the file name stored under pk.j["graphs"][role].
nb::object graph_path(nb::handle pk, const char* role) {
    nb::object name = py_getitem(py_getitem(pk.attr("j"), "graphs"), role);
    return nb::module_::import_("os.path").attr("join")(pk.attr("root"), name);
}

// Sessions come from the module's own factory, as Python code sees it.
nb::object open_session(nb::handle path, nb::handle threads) { return module_ort_session(path, threads); }

// A frame number or count of the block, within what a stream can reach.
std::int64_t frame_arg(nb::handle v, const char* what) {
    // Rejects values outside plus or minus kFramePosition with a message naming the argument.
    return bounded(py_int64(v, what), -limits::kFramePosition, limits::kFramePosition, what);
}

nb::object block(EncPy& self, nb::handle aud, nb::handle b0, nb::handle B, nb::handle R) {
    // int(b0 + B + R): the frame after the look-ahead, truncated toward zero.
    PyObject* s1 = PyNumber_Add(b0.ptr(), B.ptr());
    // The sum is done with Python's own addition, so b0, B and R may be any numeric objects;
    // frame_arg then bounds the result.
    if (!s1) throw nb::python_error();
    nb::object sum1 = nb::steal(s1);
    PyObject* s2 = PyNumber_Add(sum1.ptr(), R.ptr());
    if (!s2) throw nb::python_error();
    const std::int64_t frame_end = frame_arg(nb::steal(s2), "b0 + B + R");
    const std::int64_t first = frame_arg(b0, "b0");
    const std::int64_t count = frame_arg(B, "B");
    // Both messages follow numpy's wording for the same conditions.
    if (count < 0) throw nb::value_error("negative dimensions are not allowed");
    if (count == 0) throw nb::value_error("need at least one array to stack");

    // The window is SWIN samples wide, starting where window_start places it for the frame after
    // the look-ahead.
    const std::int64_t win_start = window_start(frame_end);
    const std::int64_t win_end = win_start + SWIN;
    nb::object buf = aud.attr("window")(win_start, win_end);

    // Adds the batch axis the trunk graph expects.
    nb::object z = numpy().attr("expand_dims")(zscore_array(buf), 0);

    // The session attributes are read from pk on each call, so reassigning them on the pack takes
    // effect at the next block.
    nb::object pk = self.pk;
    nb::object s_trunk = pk.attr("s_trunk");
    nb::object s_head = pk.attr("s_head");
    nb::object trunk_in = pk.attr("trunk_in");
    nb::object trunk_out = pk.attr("trunk_out");

    nb::dict feed;
    feed[trunk_in] = z;
    nb::list names;
    names.append(trunk_out);
    nb::object outs = s_trunk.attr("run")(names, feed);
    // First output, first batch item, copied as float32 so its buffer can be read directly below.
    nb::object tr = np_copy(py_getitem(py_getitem(outs, nb::int_(0)), nb::int_(0)), "float32");
    const auto ts = shape_of(tr);
    // The trunk output must be kTrunkWidth rows by any number of columns; ts[1] is the column
    // count handed to sample_trunk.
    if (ts.size() != 2 || ts[0] != kTrunkWidth)
        throw nb::value_error("enc_trunk output must hold 640 values per column");

    const std::size_t nB = std::size_t(count);
    nb::object x = np_empty({nB, kTrunkWidth}, "float32");
    {
        const float* t = data_of<const float>(tr);
        float* xd = data_of<float>(x);
        const std::size_t lt = ts[1];
        // The GIL is released only around native loops over raw buffers whose arrays are kept
        // alive by the local objects above.
        nb::gil_scoped_release nogil;
        sample_trunk(t, lt, first, nB, win_start, xd);
    }

    nb::dict hfeed;
    hfeed["x"] = x;
    nb::list hnames;
    hnames.append("emb");
    // The head graph's input is named "x" and its output "emb".
    nb::object emb = np_contig(py_getitem(s_head.attr("run")(hnames, hfeed), nb::int_(0)), "float32");
    const auto es = shape_of(emb);
    // L may vary, but the batch must match B and the last axis must be kEmbWidth.
    if (es.size() != 3 || es[0] != nB || es[2] != kEmbWidth)
        throw nb::value_error("enc_head output 'emb' must be B x L x 768");

    // group_means writes float16 bit patterns into a uint16 array; view("float16") reinterprets
    // them without copying.
    nb::object out = np_empty({nB, kGroups, kEmbWidth}, "uint16");
    {
        const float* e = data_of<const float>(emb);
        std::uint16_t* o = data_of<std::uint16_t>(out);
        const std::size_t l = es[1];
        nb::gil_scoped_release nogil;
        group_means(e, nB, l, o);
    }
    return out.attr("view")("float16");
}

}  // namespace

void bind_enc(nb::module_& m) {
    nb::class_<EncPairPy>(m, "EncPair", nb::dynamic_attr(), nb::type_slots(GcSlots<EncPairPy>::slots),
                          "Encoder sessions of their own on an asset pack's two encoder graphs.")
        .def(
            "__init__",
            [](EncPairPy* self, nb::handle pk, nb::handle threads) {
                // Each EncPair gets fresh sessions from the module's factory, with the given
                // thread count.
                nb::object s_trunk = open_session(graph_path(pk, "enc_trunk"), threads);
                nb::object s_head = open_session(graph_path(pk, "enc_head"), threads);
                // The trunk's input and output names are taken from the pack.
                new (self) EncPairPy{s_trunk, s_head, pk.attr("trunk_in"), pk.attr("trunk_out")};
            },
            "pk"_a, "threads"_a = 1)
        .def_rw("s_trunk", &EncPairPy::s_trunk)
        .def_rw("s_head", &EncPairPy::s_head)
        .def_rw("trunk_in", &EncPairPy::trunk_in)
        .def_rw("trunk_out", &EncPairPy::trunk_out);

    nb::class_<EncPy>(m, "Enc", nb::dynamic_attr(), nb::type_slots(GcSlots<EncPy>::slots), "Audio features: one float16 3 x 768 block per video frame.")
        .def(
            "__init__", [](EncPy* self, nb::object pk) { new (self) EncPy{std::move(pk)}; }, "pk"_a)
        .def_rw("pk", &EncPy::pk)
        .def("block", &block, "aud"_a, "b0"_a, "B"_a, "R"_a,
             "Features of frames b0 .. b0 + B - 1 from one window reaching R frames past the block.");
}

}  // namespace orvane::unified::py
