/*
 * Binds the frame renderer and its helpers. Renderer.__init__ opens the motion and lite sessions,
 * splits the identity's cone planes into three H x W x 4 arrays, checks the identity's bank arrays
 * and builds a FrameRenderer over them. A block goes through inputs and then run: inputs gathers
 * bank keypoints and index arrays into the feeds, and run passes them through the motion graph,
 * warps with the core, runs the lite graph, pastes crops into its output and returns uint8 frames.
 * A mutex serialises the core's warp and finish calls. Module functions cover single-crop
 * compositing, head-only pose tracking, composition-path control, OpenCV timing and Pack.stitch.
 */
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings.h"
#include "common/pyrules/repr.h"
#include "common/python/gc_slots.h"
#include "np_buffers.h"
#include "session_factory.h"
#include "unified/compose/frame_renderer.h"
#include "unified/compose/keypoints.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::unified::py {

namespace {

using pyrules::shape_text;

// The error is set first and then python_error is thrown, so Python sees exactly this exception
// type and message.
[[noreturn]] void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

std::string dtype_name(nb::handle arr) { return nb::cast<std::string>(arr.attr("dtype").attr("name")); }

void need_shape(const char* what, const std::vector<std::size_t>& got, std::size_t ndim) {
    if (got.size() != ndim)
        raise(PyExc_ValueError, std::string(what) + " must have " + std::to_string(ndim) + " dimensions, got shape " +
                                    shape_text(got));
}

// ---------------------------------------------------------------- stitching

nb::object stitch(nb::handle self, nb::handle xs, nb::handle xd) {
    CArray<float> s = c_array<float>(xs);
    CArray<float> d = c_array<float>(xd);
    // n is the number of frames, taken from s's first axis, or 1 for a 0-d s; for example, s of
    // shape (4, 10) gives n = 4 with 10 source values per frame.
    const std::size_t n = s.shape.empty() ? 1 : s.dim(0);
    if (n == 0) raise(PyExc_ValueError, "cannot reshape array of size 0 into shape (0,newaxis)");
    if (s.size() % n) raise(PyExc_ValueError, "source keypoints do not split into " + std::to_string(n) + " frames");
    if (d.size() != n * KP_VALUES)
        raise(PyExc_ValueError, "cannot reshape array of size " + std::to_string(d.size()) + " into shape (" +
                                    std::to_string(n) + ",21,3)");
    // keep holds every layer's arrays, so the raw pointers in layers stay valid while the lock is
    // released.
    std::vector<CArray<float>> keep;
    std::vector<StitchLayer> layers;
    // Layers are taken from self.stw in order as (weight, bias) pairs; each bias length is its
    // total size.
    for (nb::handle layer : self.attr("stw")) {
        CArray<float> w = c_array<float>(layer[0]);
        CArray<float> b = c_array<float>(layer[1]);
        if (w.shape.size() != 2) raise(PyExc_ValueError, "a stitching weight must be two-dimensional");
        layers.push_back({w.data, w.dim(0), w.dim(1), b.data, b.size()});
        keep.push_back(std::move(w));
        keep.push_back(std::move(b));
    }
    OutArray<float> out = empty_array<float>({n, KP, 3});
    {
        nb::gil_scoped_release unlocked;
        unified::stitch(layers, s.data, s.size() / n, d.data, n, out.data);
    }
    return out.obj;
}

// ---------------------------------------------------------------- pose hand-off

nb::object pose_track(nb::handle pk, nb::handle idn, nb::handle rows_m) {
    // The full-body module is looked up at every call; the import system keeps
    // it after the first.
    nb::module_ body = nb::module_::import_("orvane._p2u.fullbody");
    // A module without pose_T raises the same ImportError a from-import would.
    if (!nb::hasattr(body, "pose_T"))
        raise(PyExc_ImportError, "cannot import name 'pose_T' from 'orvane._p2u.fullbody'");
    nb::object pose_T = body.attr("pose_T");
    CArray<double> rows = c_array<double>(rows_m);
    if (rows.shape.size() != 2) raise(PyExc_IndexError, "motion rows must be two-dimensional");
    const std::size_t T = rows.dim(0), cols = rows.dim(1);
    // Rows must reach column MOTION_ROT + 2, the last of the three copied below.
    if (cols <= MOTION_ROT + 2)
        raise(PyExc_IndexError, "index 65 is out of bounds for axis 1 with size " + std::to_string(cols));
    // Head rotation only: every deformation column stays zero.
    OutArray<double> rig = empty_array<double>({T, 69});
    std::fill(rig.data, rig.data + T * 69, 0.0);
    // For each row, columns MOTION_ROT through MOTION_ROT + 2 are copied into the same columns of
    // rig; 5 motion rows give a 5 x 69 rig with three nonzero columns per row at most.
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t c = MOTION_ROT; c < MOTION_ROT + 3; ++c) rig.data[t * 69 + c] = rows.data[t * cols + c];
    nb::object src = idn.attr("src");
    nb::object xd = nb::module_::import_("orvane._p2u.host").attr("compose")(pk, src, rig.obj);
    // The driving keypoints come from host.compose of the pack, the identity's src and this rig,
    // and pose_T pairs them with src's x_s.
    return pose_T(src["x_s"], xd);
}

// ---------------------------------------------------------------- crop compositing

Roi roi_of(nb::handle roi) {
    // Any iterable is accepted; it must give exactly four values, each converted through py_float,
    // with unpacking-style errors otherwise.
    nb::object vals = nb::module_::import_("builtins").attr("tuple")(roi);
    const std::size_t k = nb::len(vals);
    if (k > 4) raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    if (k < 4) raise(PyExc_ValueError, "not enough values to unpack (expected 4, got " + std::to_string(k) + ")");
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) v[i] = py_float(vals[i]);
    return Roi{v[0], v[1], v[2], v[3]};
}

void check_roi(const Roi& r) {
    // A zero width or height is rejected here, before any division by it in the core.
    if (r.x1 - r.x0 == 0.0 || r.y1 - r.y0 == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
}

template <class O>
void paste_into(nb::handle o, const std::vector<std::size_t>& gshape, const CropBox& box, const float* rgb_hwc,
                std::size_t h, std::size_t w, const CArray<float>& mask, CompositeWork& work) {
    auto nd = nb::cast<nb::ndarray<O, nb::device::cpu>>(o);
    // The frame's shape must match the grid's rows and columns.
    if (nd.ndim() != 3 || nd.shape(0) != 3 || nd.shape(1) != gshape[0] || nd.shape(2) != gshape[1])
        raise(PyExc_ValueError, "the frame must be 3 x " + std::to_string(gshape[0]) + " x " +
                                    std::to_string(gshape[1]) + " to match its grid");
    FrameRef<O> ref{nd.data(), nd.stride(0), nd.stride(1), nd.stride(2)};
    // The lock stays released for the rest of the function; nd keeps the frame alive.
    nb::gil_scoped_release unlocked;
    paste_crop(ref, box, rgb_hwc, h, w, mask.data, mask.dim(1), mask.dim(2), mask.dim(2), work);
}

void composite(nb::handle o, nb::handle gm, nb::handle roi, nb::handle rgb, nb::handle mask) {
    const Roi r = roi_of(roi);
    // Validation order matters: the roi and crop image are checked, then the grid, and when the
    // crop lands nowhere the function returns before the mask or the frame is ever looked at.
    CArray<float> img = c_array<float>(rgb);
    need_shape("a crop image", img.shape, 3);
    if (img.dim(0) != 3) raise(PyExc_ValueError, "a crop image must have 3 channels");
    const std::size_t h = img.dim(1), w = img.dim(2);
    check_roi(r);
    nb::object g = numpy().attr("asarray")(gm);
    // A float64 grid is read as doubles; any other grid is converted to float32.
    const bool g64 = dtype_name(g) == "float64";
    CArray<float> g32;
    CArray<double> gd;
    std::vector<std::size_t> gshape;
    if (g64) gd = c_array<double>(g), gshape = gd.shape;
    else g32 = c_array<float>(g), gshape = g32.shape;
    if (gshape.size() != 3 || gshape[2] != 2)
        raise(PyExc_ValueError, "a sampling grid must be rows x columns x 2, got shape " + shape_text(gshape));
    // work carries what locate_crop found into paste_crop, so the same object goes to both.
    CompositeWork work;
    CropBox box;
    {
        nb::gil_scoped_release unlocked;
        box = g64 ? locate_crop(gd.data, gshape[0], gshape[1], r, h, w, work)
                  : locate_crop(g32.data, gshape[0], gshape[1], r, h, w, work);
    }
    if (box.empty()) return;  // nothing reaches the crop: the frame stays as it is, OpenCV unneeded
    cv_ops();                 // loaded now, or ImportError before the frame is touched
    CArray<float> planes = c_array<float>(mask);
    need_shape("a crop mask", planes.shape, 3);
    // The mask needs at least one plane.
    if (planes.dim(0) == 0) raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    nb::object frame = numpy().attr("asarray")(o);
    // asarray returns o itself only when o is already an ndarray; with anything else the paste
    // would land in a copy and the caller's frame would stay unchanged.
    if (!frame.is(o)) raise(PyExc_TypeError, "the frame must be a numpy array, written in place");
    if (!truthy(frame.attr("flags").attr("writeable")))
        raise(PyExc_ValueError, "assignment destination is read-only");
    const std::vector<float> hwc = images_hwc(img.data, 1, h, w);
    // A frame in the other byte order is pasted through a copy in this
    // machine's order and written back, as numpy's own assignment would.
    nb::object target = native_order(frame);
    const std::string dt = dtype_name(target);
    if (dt == "float32") paste_into<float>(target, gshape, box, hwc.data(), h, w, planes, work);
    else if (dt == "float64") paste_into<double>(target, gshape, box, hwc.data(), h, w, planes, work);
    else raise(PyExc_TypeError, "the frame must be a float32 or float64 array, got " + dt);
    // When a native-order copy was pasted into, it is written back into the caller's frame.
    if (!target.is(frame)) numpy().attr("copyto")(frame, target);
}

// ---------------------------------------------------------------- renderer

struct RendererObject {
    // Attributes visible from Python; reassigning them does not change what the core reads, which
    // is held by planes_keep and the CArrays below.
    nb::object s_mot, s_lite, idn, planes4, fixed, f128, roi_m, roi_e;

    // What the core reads in place, kept alive here whatever the attributes
    // above are later set to.
    std::vector<nb::object> planes_keep;
    CArray<float> b_x, e_x, b_f32, b_mask, e_mL, e_mR;
    std::unique_ptr<FrameRenderer> core;
    std::mutex busy;  // one block at a time, even if two threads share a renderer

    // For the cycle collector: the attributes and what the core reads.
    auto fields() {
        // Every owned object reference, the CArray owners included.
        return std::array{&s_mot, &s_lite, &idn, &planes4, &fixed, &f128, &roi_m, &roi_e,
                          &b_x.obj, &e_x.obj, &b_f32.obj, &b_mask.obj, &e_mL.obj, &e_mR.obj};
    }
    std::vector<nb::handle> refs() {
        // The references handed to the cycle collector's traversal.
        std::vector<nb::handle> out(planes_keep.begin(), planes_keep.end());
        for (nb::object* o : fields()) out.push_back(*o);
        return out;
    }
    void clear() {
        // The core goes first so it no longer points into arrays that are about to be released.
        core.reset();
        drop_refs(fields());
        // planes_keep is emptied before its references drop, at the end of this scope.
        std::vector<nb::object> gone = std::move(planes_keep);
    }
};

// Turns the values into a tuple of Python floats, the form roi_of reads back.
nb::object roi_tuple(nb::handle v) {
    nb::list out;
    for (nb::handle x : v) out.append(nb::float_(py_float(x)));
    return nb::tuple(out);
}

void renderer_init(RendererObject* self, nb::handle pk, nb::handle idn, nb::handle threads) {
    // Built in a local first, so a failed check leaves self unconstructed and releases the
    // sessions already opened.
    RendererObject r;
    r.s_mot = module_ort_session(pk.attr("motion_path"), threads);
    r.s_lite = module_ort_session(pk.attr("lite_path"), threads);
    r.idn = nb::borrow(idn);

    CArray<float> planes = c_array<float>(idn.attr("planes"));
    need_shape("the cone planes", planes.shape, 4);
    // The planes must be N x 12 x H x W with N at least 1, and they are split into three H x W x 4
    // arrays.
    if (planes.dim(0) < 1 || planes.dim(1) != 12)
        raise(PyExc_ValueError, "the cone planes must be N x 12 x H x W, got shape " + shape_text(planes.shape));
    const std::size_t H = planes.dim(2), W = planes.dim(3);
    OutArray<float> g[3] = {empty_array<float>({H, W, 4}), empty_array<float>({H, W, 4}),
                            empty_array<float>({H, W, 4})};
    split_cone_planes(planes.data, H, W, g[0].data, g[1].data, g[2].data);
    nb::list p4;
    // Each split array goes both into planes4 for Python and into planes_keep, because the core
    // holds raw pointers into them.
    for (auto& gi : g) p4.append(gi.obj), r.planes_keep.push_back(gi.obj);
    r.planes4 = p4;

    nb::object arrays = idn.attr("r");
    nb::dict fixed;
    // The motion graph's fixed feeds; run copies this dict into each block's motion inputs.
    fixed["f32"] = arrays["g_f32"];
    fixed["x_s"] = arrays["x_s_t"];
    r.fixed = fixed;
    r.f128 = arrays["g_f128"];
    r.roi_m = roi_tuple(idn.attr("roi_m"));
    r.roi_e = roi_tuple(idn.attr("roi_e"));

    r.b_x = c_array<float>(arrays["b_x"]);
    r.e_x = c_array<float>(arrays["e_x"]);
    r.b_f32 = c_array<float>(arrays["b_f32"]);
    CArray<float> b_rgb = c_array<float>(arrays["b_rgb"]);
    r.b_mask = c_array<float>(arrays["b_mask"]);
    CArray<float> e_rgb = c_array<float>(arrays["e_rgb"]);
    r.e_mL = c_array<float>(arrays["e_mL"]);
    r.e_mR = c_array<float>(arrays["e_mR"]);
    need_shape("b_x", r.b_x.shape, 3);
    need_shape("e_x", r.e_x.shape, 3);
    need_shape("b_rgb", b_rgb.shape, 4);
    need_shape("b_mask", r.b_mask.shape, 4);
    need_shape("e_rgb", e_rgb.shape, 4);
    need_shape("e_mL", r.e_mL.shape, 4);
    need_shape("e_mR", r.e_mR.shape, 4);
    if (r.b_f32.shape.empty()) raise(PyExc_ValueError, "b_f32 must have a bank axis");
    if (r.b_x.dim(2) != 3 || r.e_x.dim(2) != 3) raise(PyExc_ValueError, "keypoint sets must have rows of 3");
    if (b_rgb.dim(1) != 3 || e_rgb.dim(1) != 3) raise(PyExc_ValueError, "crop images must have 3 channels");
    // One mask entry per bank crop, each with at least one plane.
    if (r.b_mask.dim(0) != b_rgb.dim(0) || r.b_mask.dim(1) < 1)
        raise(PyExc_ValueError, "b_mask must hold at least one plane per bank crop");
    // The left and right eye masks must share one shape, with one entry per eye-bank crop and at
    // least one plane.
    if (r.e_mL.shape != r.e_mR.shape || r.e_mL.dim(0) != e_rgb.dim(0) || r.e_mL.dim(1) < 1)
        raise(PyExc_ValueError, "e_mL and e_mR must hold at least one plane of one size per eye-bank crop");

    r.core = std::make_unique<FrameRenderer>(g[0].data, g[1].data, g[2].data, H, W);
    r.core->set_bank(b_rgb.data, b_rgb.dim(0), b_rgb.dim(2), b_rgb.dim(3), r.b_mask.data, r.b_mask.dim(1),
                     r.b_mask.dim(2), r.b_mask.dim(3));
    r.core->set_eyes(e_rgb.data, e_rgb.dim(0), e_rgb.dim(2), e_rgb.dim(3), r.e_mL.data, r.e_mL.dim(1),
                     r.e_mR.data, r.e_mR.dim(1), r.e_mL.dim(2), r.e_mL.dim(3));
    r.core->roi_m = roi_of(r.roi_m);
    r.core->roi_e = roi_of(r.roi_e);

    // Every field is moved into self only after all the checks above have passed.
    new (self) RendererObject();
    self->s_mot = std::move(r.s_mot);
    self->s_lite = std::move(r.s_lite);
    self->idn = std::move(r.idn);
    self->planes4 = std::move(r.planes4);
    self->fixed = std::move(r.fixed);
    self->f128 = std::move(r.f128);
    self->roi_m = std::move(r.roi_m);
    self->roi_e = std::move(r.roi_e);
    self->planes_keep = std::move(r.planes_keep);
    self->b_x = std::move(r.b_x);
    self->e_x = std::move(r.e_x);
    self->b_f32 = std::move(r.b_f32);
    self->b_mask = std::move(r.b_mask);
    self->e_mL = std::move(r.e_mL);
    self->e_mR = std::move(r.e_mR);
    self->core = std::move(r.core);
}

struct Indices {
    // arr is kept so the feeds carry the caller's values as numpy arrays; v reads them as int64.
    nb::object arr;  // numpy.asarray of the caller's sequence
    CArray<std::int64_t> v;
};

Indices indices(nb::handle seq) {
    Indices out;
    out.arr = numpy().attr("asarray")(seq);
    out.v = index_array(out.arr);
    if (out.v.shape.size() != 1) raise(PyExc_ValueError, "index sequences must be one-dimensional");
    return out;
}

nb::dict renderer_inputs(RendererObject& self, nb::handle xd, nb::handle sel, nb::handle sL, nb::handle sR) {
    Indices s = indices(sel), l = indices(sL), r = indices(sR);
    const std::size_t n = s.v.size();
    // The bank, left-eye and right-eye sequences must all have the same length n.
    if (l.v.size() != n || r.v.size() != n)
        raise(PyExc_ValueError, "bank and eye-bank index sequences differ in length (" + std::to_string(n) + ", " +
                                    std::to_string(l.v.size()) + ", " + std::to_string(r.v.size()) + ")");
    // kb is the number of keypoint rows in one bank set; xk gets one n x kb x 3 block.
    const std::size_t kb = self.b_x.dim(1);
    OutArray<float> xk = empty_array<float>({n, kb, 3});
    bool eyes;
    {
        nb::gil_scoped_release unlocked;
        // The return value says whether eye rows were used; it is stored as the eyes feed, which
        // run reads back.
        eyes = bank_keypoints(self.b_x.data, self.b_x.dim(0), kb, self.e_x.data, self.e_x.dim(0), self.e_x.dim(1),
                              s.v.data, l.v.data, r.v.data, n, xk.data);
    }
    nb::dict feeds;
    // x_d is made contiguous float32 for the motion graph.
    feeds["x_d"] = numpy().attr("ascontiguousarray")(xd, nb::arg("dtype") = "float32");
    feeds["xk"] = xk.obj;
    feeds["sel"] = s.arr;
    feeds["sL"] = l.arr;
    feeds["sR"] = r.arr;
    feeds["eyes"] = nb::bool_(eyes);
    return feeds;
}

// A motion grid output as n x gh x gw x 2 float32.
CArray<float> grid_of(nb::handle out, const char* name, std::size_t n) {
    CArray<float> g = c_array<float>(out);
    // The first axis must equal the block size n, and the last must be 2.
    if (g.shape.size() != 4 || g.dim(0) != n || g.dim(3) != 2)
        raise(PyExc_ValueError, std::string("motion output ") + name + " must be " + std::to_string(n) +
                                    " x rows x columns x 2, got shape " + shape_text(g.shape));
    return g;
}

template <class O>
nb::object finish_block(RendererObject& self, nb::object o, const CArray<float>& gm64, const Indices& s,
                        const Indices& l, const Indices& r, bool eyes, std::size_t n) {
    // A C-contiguous array of O is required; run ensures one before calling.
    auto nd = nb::cast<nb::ndarray<O, nb::c_contig>>(o);
    if (nd.ndim() != 4 || nd.shape(0) != n || nd.shape(1) != 3 || nd.shape(2) != FRAME || nd.shape(3) != FRAME)
        raise(PyExc_ValueError, "the lite graph must give " + std::to_string(n) + " x 3 x 512 x 512 frames");
    // When eyes are pasted, each frame needs left and right eye-bank indices.
    if (eyes && (l.v.size() < n || r.v.size() < n))
        raise(PyExc_IndexError, "eye-bank indices are fewer than the block's frames");
    OutArray<std::uint8_t> out = empty_array<std::uint8_t>({n, FRAME, FRAME, 3});
    {
        nb::gil_scoped_release unlocked;
        // The mutex is taken only after the interpreter lock is released, so a thread waiting for
        // another thread's block does not hold the interpreter meanwhile.
        std::lock_guard<std::mutex> lock(self.busy);
        self.core->finish_block(nd.data(), n, gm64.data, gm64.dim(1), gm64.dim(2), s.v.data, l.v.data, r.v.data,
                                eyes, out.data);
    }
    return out.obj;
}

nb::object renderer_run(RendererObject& self, nb::handle feeds) {
    // OpenCV is loaded at the first block, so a host without it fails here
    // rather than when the module loads.
    cv_ops();
    // Index arrays are read back from the feeds, so any dict with these keys works, not only one
    // made by inputs.
    Indices s = indices(feeds["sel"]), l = indices(feeds["sL"]), r = indices(feeds["sR"]);
    const std::size_t n = s.v.size();
    const bool eyes = truthy(feeds["eyes"]);

    // entry is the product of b_f32's dims after the bank axis: b_f32 of 10 x 4 x 8 gives entry 32
    // and bshape n x 4 x 8, one gathered entry per selected index.
    std::size_t entry = 1;
    for (std::size_t i = 1; i < self.b_f32.shape.size(); ++i) entry *= self.b_f32.shape[i];
    std::vector<std::size_t> bshape{n};
    bshape.insert(bshape.end(), self.b_f32.shape.begin() + 1, self.b_f32.shape.end());
    OutArray<float> bf32 = empty_array<float>(bshape);
    gather_entries(self.b_f32.data, self.b_f32.dim(0), entry, s.v.data, n, bf32.data);

    nb::dict motion_in;
    // dict() copies self.fixed, so the mapping stored on the renderer is never modified by a
    // block.
    nb::object fixed = nb::module_::import_("builtins").attr("dict")(self.fixed);
    for (auto [k, v] : nb::borrow<nb::dict>(fixed)) motion_in[k] = v;
    motion_in["x_d"] = feeds["x_d"];
    motion_in["bf32"] = bf32.obj;
    motion_in["xk"] = feeds["xk"];
    nb::object outs =
        nb::module_::import_("builtins").attr("list")(self.s_mot.attr("run")(nb::none(), motion_in));
    const std::size_t k = nb::len(outs);
    if (k > 5) raise(PyExc_ValueError, "too many values to unpack (expected 5)");
    if (k < 5) raise(PyExc_ValueError, "not enough values to unpack (expected 5, got " + std::to_string(k) + ")");
    nb::object grid64 = outs[0], occ = outs[1], z = outs[2], y0 = outs[3], gm64 = outs[4];
    // Both grids must be n x rows x columns x 2 float32.
    CArray<float> g = grid_of(grid64, "grid64", n);
    CArray<float> gm = grid_of(gm64, "gm64", n);

    // The core warps the source into one 3 x 512 x 512 frame per block entry.
    OutArray<float> wrgb = empty_array<float>({n, 3, FRAME, FRAME});
    {
        nb::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(self.busy);
        self.core->warp_block(g.data, n, g.dim(1), g.dim(2), wrgb.data);
    }

    nb::dict lin;
    lin["wrgb"] = wrgb.obj;
    lin["grid64"] = grid64;
    lin["occ"] = occ;
    lin["y0"] = y0;
    lin["z"] = z;
    lin["f128"] = self.f128;
    // Only the lite graph's first output is used, as the frames to paste into.
    nb::object o = numpy().attr("asarray")(self.s_lite.attr("run")(nb::none(), lin)[0]);

    // The mouth roi is always checked; the eye roi only when eyes will be pasted.
    check_roi(self.core->roi_m);
    if (eyes) check_roi(self.core->roi_e);
    // The pastes write into the lite output itself; a read-only or
    // non-contiguous one is copied first.
    const bool f64 = dtype_name(o) == "float64";
    // A float64 output stays float64, and anything else becomes float32.
    const char* dt = f64 ? "float64" : "float32";
    o = numpy().attr("ascontiguousarray")(o, nb::arg("dtype") = dt);
    // np.array copies an output that is still read-only after the contiguous conversion.
    if (!truthy(o.attr("flags").attr("writeable"))) o = numpy().attr("array")(o);
    return f64 ? finish_block<double>(self, o, gm, s, l, r, eyes, n) : finish_block<float>(self, o, gm, s, l, r, eyes, n);
}

nb::object renderer_warp_cone(RendererObject& self, nb::handle g512) {
    CArray<float> g = c_array<float>(g512);
    // Only an exact 512 x 512 x 2 grid is accepted.
    if (g.shape != std::vector<std::size_t>{FRAME, FRAME, 2})
        raise(PyExc_ValueError, "the grid must be 512 x 512 x 2, got shape " + shape_text(g.shape));
    OutArray<float> out = empty_array<float>({3, FRAME, FRAME});
    // OpenCV is loaded here before the lock, so a missing library raises without touching the
    // core.
    cv_ops();
    {
        nb::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(self.busy);
        self.core->warp_frame(g.data, out.data);
    }
    return out.obj;
}

}  // namespace

void bind_renderer(nb::module_& m) {
    auto cls = nb::class_<RendererObject>(m, "Renderer", nb::dynamic_attr(), nb::type_slots(GcSlots<RendererObject>::slots),
                                          "Renders blocks of 512 x 512 RGB frames through the motion and lite graphs.");
    cls.def("__init__", &renderer_init, "pk"_a, "idn"_a, nb::arg("threads").none() = 1);
    cls.def("inputs", &renderer_inputs, "xd"_a, "sel"_a, "sL"_a, "sR"_a,
            "The graph feeds of one block: driving keypoints, bank keypoints with eye rows, indices, eye flag.");
    cls.def("run", &renderer_run, "feeds"_a, "The block's frames, n x 512 x 512 x 3 uint8.");
    cls.def("_warp_cone", &renderer_warp_cone, "g512"_a,
            "The source image warped by one frame's 512 x 512 x 2 grid (3 x 512 x 512 float32).");
    using M = nb::object RendererObject::*;
    const std::pair<const char*, M> attrs[] = {
        {"s_mot", &RendererObject::s_mot},   {"s_lite", &RendererObject::s_lite},
        {"idn", &RendererObject::idn},       {"planes4", &RendererObject::planes4},
        {"fixed", &RendererObject::fixed},   {"f128", &RendererObject::f128},
        {"roi_m", &RendererObject::roi_m},   {"roi_e", &RendererObject::roi_e},
    };
    for (auto [name, mp] : attrs) {
        // Setters accept None and replace only the attribute; the core keeps reading what __init__
        // gave it.
        cls.def_prop_rw(
            name, [mp](RendererObject& s) { return s.*mp; },
            [mp](RendererObject& s, nb::object v) { s.*mp = std::move(v); }, nb::for_setter(nb::arg("value").none()));
    }

    m.def("_composite", &composite, "o"_a, "gm"_a, "roi"_a, "rgb"_a, "mask"_a,
          "Pastes one crop into frame `o` (3 x 512 x 512, in place) along its sampling grid, through the mask.");
    m.def("pose_track", &pose_track, "pk"_a, "idn"_a, "rows_m"_a,
          "The full-body module's pose_T of the identity's source keypoints and head-only driving keypoints.");

    // For tests and benchmarks: the composition paths this processor can run,
    // the one in effect, and forcing one (None: the best); the time spent
    // inside OpenCV's calls while counting is on.
    m.def("_composition_paths", [] {
        std::vector<std::string> names;
        for (CompositionPath p : composition_paths_supported()) names.emplace_back(composition_path_name(p));
        return names;
    });
    m.def("_composition_path", [] { return std::string(composition_path_name(composition_path())); });
    m.def(
        "_composition_force_path",
        [](std::optional<std::string> name) {
            // None hands the choice back to automatic selection.
            if (!name) return force_composition_path(std::nullopt);
            const auto path = composition_path_from_name(*name);
            // An unknown name raises ValueError and leaves the path in effect unchanged.
            if (!path) throw nb::value_error(("unknown composition path " + *name).c_str());
            force_composition_path(*path);
        },
        "name"_a.none());
    m.def("_opencv_timing", &count_cv_time, "on"_a);
    m.def("_opencv_seconds", &cv_seconds);

    // The asset pack's stitching network is a method of Pack.
    nb::handle pack = m.attr("Pack");
    // Pack must already be registered on the module, since stitch is attached to it as a method
    // here.
    nb::setattr(pack, "stitch",
                nb::cpp_function(&stitch, nb::is_method(), nb::name("stitch"), nb::scope(pack), "xs"_a, "xd"_a,
                                 "The stitching network: raw driving keypoints corrected given the source keypoints "
                                 "(n x 21 x 3, float32)."));
}

}  // namespace orvane::unified::py
