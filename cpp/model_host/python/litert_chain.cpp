/*
 * Implements LitertChain, a ModelChain whose five stages (encoder, tokeniser, step, and the 16-
 * and 8-input decoders) run as signature runners of LiteRT Python interpreters, and the
 * Python-facing helpers for the same steps. The constructor loads every model path into an
 * Interpreter, keeps the first runner found for each signature, releases staged model copies and,
 * while zero copy is on, binds SignatureTensors so that inputs can be written straight into
 * interpreter memory. Each C++ stage takes the GIL itself, tries that in-place route first and
 * otherwise calls the runner on numpy views. The decoder and step paths are call pairs, dec_input
 * then dec_run and step_input then step_run, where the second call consumes the pointer the first
 * one left pending. Results leave as FloatBlocks whose owner keeps their memory alive.
 */
#include "litert_chain.h"

#include <nanobind/stl/string.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "model_host/chain/decoder_inputs.h"
#include "model_host/chain/latents.h"

namespace orvane::model_host::py {

namespace {

// Every chain must provide all five of these signatures across its model files.
constexpr const char* kSigs[] = {"enc", "tok14", "step", "dec16", "dec8"};

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// Keeps a Python object alive from C++ code that may run without the GIL.
std::shared_ptr<void> keep(nb::object o) {
    // The deleter takes the GIL because the last reference may be dropped on a thread that does
    // not hold it, and releasing a Python object requires the GIL.
    return std::shared_ptr<void>(new nb::object(std::move(o)), [](void* p) {
        nb::gil_scoped_acquire gil;
        delete static_cast<nb::object*>(p);
    });
}

// Valid only for owners created by keep(); any other owner would be misread.
nb::object& kept(const std::shared_ptr<void>& owner) { return *static_cast<nb::object*>(owner.get()); }

// A numpy view of C++ floats.  The runners copy their inputs into the
// interpreter, so a view without an owner is enough for one call.
nb::object view(const float* data, std::initializer_list<std::size_t> shape) {
    // Without an owner, the numpy array does not keep `data` alive; the caller's buffer must
    // outlive the call.
    return nb::ndarray<nb::numpy, const float>(data, shape.size(), shape.begin(), nb::handle()).cast();
}

// The runner's "output_0".  Results must stay valid through later runner
// calls, so an output that is only a view of interpreter memory is copied.
nb::object output0(nb::handle runner, nb::kwargs kw) {
    nb::object out = runner(**kw)["output_0"];
    // Objects without `flags` are returned unchanged; numpy outputs that do not own their data are
    // copied.
    if (nb::hasattr(out, "flags") && !nb::cast<bool>(out.attr("flags").attr("owndata"))) out = out.attr("copy")();
    return out;
}

// A model output as a float32 block.  Outputs that are not C-contiguous
// float32 (or, with `own`, not writable) are copied once.
FloatBlock as_block(nb::object arr, bool own) {
    nb::ndarray<float, nb::c_contig> a;
    // No implicit conversion: this succeeds only for output that is already C-contiguous float32.
    bool ok = nb::try_cast(arr, a, false);
    // With `own`, a read-only array also counts as a miss and is copied, so the caller may write
    // into the block.
    if (ok && own) {
        nb::object flags = arr.attr("flags");
        ok = nb::cast<bool>(flags.attr("writeable"));
    }
    if (!ok) {
        // np.array copies by default, so `arr` is a fresh array of the required layout and dtype.
        arr = numpy().attr("array")(arr, "dtype"_a = "float32", "order"_a = "C");
        a = nb::cast<nb::ndarray<float, nb::c_contig>>(arr, false);
    }
    FloatBlock b;
    b.data = a.data();
    b.size = a.size();
    for (std::size_t i = 0; i < a.ndim(); ++i) b.shape.push_back(a.shape(i));
    b.owner = keep(std::move(arr));
    return b;
}

// A copy of a small model output (features, tokens, a latent) that the
// caller owns: the interpreter's memory is reused by its next call.
FloatBlock owned_copy(const SignatureTensors::Output& o) {
    // The shared vector is the block's owner, so the copy lives as long as the block does.
    auto v = std::make_shared<std::vector<float>>(o.data, o.data + o.size);
    FloatBlock b;
    b.data = v->data();
    b.size = v->size();
    b.shape = o.shape;
    b.owner = std::move(v);
    return b;
}

// Runs a one-input signature with `values` (of `shape`) written straight
// into the interpreter's input memory and returns a copy of its "output_0";
// nothing when the signature cannot be served that way, and the runner call
// must be made.  The GIL must be held.
std::optional<FloatBlock> run_in_place(SignatureTensors* t, const std::vector<std::int64_t>& shape,
                                       const float* values) {
    if (!t) return std::nullopt;
    // prepare returns one pointer per named input, or nothing when in-place input is not possible,
    // in which case the caller falls back to the runner.
    std::vector<float*> dst = t->prepare({{"args_0", shape}});
    if (dst.empty()) return std::nullopt;
    std::size_t n = 1;
    // The element count is the product of the dimensions, e.g. {1, TEMPO_SAMPLES} gives
    // TEMPO_SAMPLES floats.
    for (std::int64_t d : shape) n *= std::size_t(d);
    std::memcpy(dst[0], values, n * sizeof(float));
    t->invoke();
    return owned_copy(t->output0());
}

// On by default; it is read only in the constructor, so a change affects only chains built
// afterwards.
std::atomic<bool> g_zero_copy{true};

void expect_size(const FloatBlock& b, std::size_t n, const char* what) {
    if (b.size != n)
        throw nb::value_error(("cannot reshape " + std::string(what) + " of size " + std::to_string(b.size)).c_str());
}

// A model path as text (os.fsdecode), the form the chain hands on and
// reports.
nb::object path_text(nb::handle p) { return nb::module_::import_("os").attr("fsdecode")(p); }

// LiteRT takes its model path as UTF-8 text; a file name whose bytes are not
// UTF-8 (surrogate escapes in Python) can only reach it as bytes.
nb::object model_path_arg(nb::handle p) {
    nb::object text = path_text(p);
    // Text that encodes as UTF-8 is passed as is; lone surrogates make the encoding fail, and that
    // error is cleared before the bytes form is built.
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) != nullptr) return text;
    PyErr_Clear();
    return nb::module_::import_("os").attr("fsencode")(text);
}

// Deletes the staged temporary copies among `paths` and unlists them.  The
// staging module's own release is used when it is bound.
void release_staged(const nb::list& paths) {
    // The host module is looked up at each call, so the staging module's release is used whenever
    // it has been bound.
    nb::module_ host = nb::module_::import_("orvane._ondrel2._model_host");
    if (nb::hasattr(host, "_release_staged")) {
        host.attr("_release_staged")(paths);
        return;
    }
    if (!nb::hasattr(host, "_STAGED")) return;
    nb::object staged = host.attr("_STAGED");
    nb::module_ os = nb::module_::import_("os");
    for (nb::handle p : paths) {
        nb::object text = nb::str(p);
        // Only paths listed in _STAGED are touched; a path whose removal raises OSError is skipped
        // and stays listed.
        if (!nb::cast<bool>(staged.attr("__contains__")(text))) continue;
        try {
            os.attr("remove")(text);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_OSError)) continue;
            throw;
        }
        staged.attr("remove")(text);
    }
}

}  // namespace

LitertChain::LitertChain(nb::handle tflite_paths, nb::handle canon, nb::handle threads) {
    nb::object Interpreter = nb::module_::import_("ai_edge_litert.interpreter").attr("Interpreter");

    nb::module_ os = nb::module_::import_("os");
    nb::list paths;
    // A single str, bytes or PathLike path is one model; anything else is iterated as a sequence
    // of paths.
    if (nb::isinstance<nb::str>(tflite_paths) || nb::isinstance<nb::bytes>(tflite_paths) ||
        nb::isinstance(tflite_paths, os.attr("PathLike")))
        paths.append(tflite_paths);
    else
        for (nb::handle p : tflite_paths) paths.append(p);

    nb::dict runners;
    for (nb::handle p : paths) {
        nb::object it = Interpreter("model_path"_a = model_path_arg(p), "num_threads"_a = threads);
        it.attr("allocate_tensors")();
        its.append(it);
        for (nb::handle name : it.attr("get_signature_list")()) {
            nb::object runner = it.attr("get_signature_runner")(name);
            // The first model that provides a signature wins; later duplicates are ignored.
            if (!runners.contains(name)) runners[name] = runner;
        }
    }

    // Runs once every interpreter has been created and its tensors allocated, and before the
    // signature check, so staged copies are released even when that check fails.
    release_staged(paths);

    nb::list missing;
    for (const char* s : kSigs)
        if (!runners.contains(s)) missing.append(nb::str(s));
    // The error names the missing signatures, the paths given and the signatures found, sorted.
    if (nb::len(missing)) {
        nb::list texts, have;
        for (nb::handle p : paths) texts.append(path_text(p));
        for (nb::handle k : runners.keys()) have.append(k);
        have.sort();
        std::string msg = "LiteRT chain missing signature(s) " + std::string(nb::repr(missing).c_str()) +
                          " across " + nb::repr(texts).c_str() + " (have " + nb::repr(have).c_str() +
                          "); need combined_litert.tflite OR shared-enc.tflite + identity.tflite";
        throw nb::builtin_exception(nb::exception_type::runtime_error, msg.c_str());
    }

    enc = runners["enc"];
    tok = runners["tok14"];
    step = runners["step"];
    dec16 = runners["dec16"];
    dec8 = runners["dec8"];

    hist_key = "args_0";
    nb::object details = step.attr("get_input_details")();
    // The history input is the step input whose shape has five dimensions; the other is the
    // audio-token input. With no 5-D input, history stays "args_0" and tokens get "args_1".
    for (nb::handle item : details.attr("items")()) {
        nb::object name = item[0], d = item[1];
        if (nb::len(nb::object(d["shape"])) == 5) {
            hist_key = nb::cast<std::string>(name);
            break;
        }
    }
    atok_key = hist_key == "args_0" ? "args_1" : "args_0";

    // With zero copy off, the t_*_ pointers stay null and every stage uses the runner path.
    if (litert_zero_copy()) {
        t_enc_ = SignatureTensors::bind(enc);
        t_tok_ = SignatureTensors::bind(tok);
        t_step_ = SignatureTensors::bind(step);
        t_dec16_ = SignatureTensors::bind(dec16);
        t_dec8_ = SignatureTensors::bind(dec8);
    }

    // The canon is reshaped to (LC, PLANE), converted to float32 and copied into the chain.
    nb::object c = numpy().attr("asarray")(canon).attr("reshape")(LC, PLANE).attr("astype")("float32");
    auto ca = nb::cast<nb::ndarray<const float, nb::c_contig>>(numpy().attr("ascontiguousarray")(c), false);
    set_canon(std::vector<float>(ca.data(), ca.data() + ca.size()));
}

LitertChain::~LitertChain() = default;

// -- ModelChain --------------------------------------------------------------

FloatBlock LitertChain::run_enc(const float* tempo) {
    // Each stage acquires the GIL itself, because it may be called from C++ threads that do not
    // hold it.
    nb::gil_scoped_acquire gil;
    if (auto b = run_in_place(t_enc_.get(), {1, TEMPO_SAMPLES}, tempo)) return std::move(*b);
    nb::kwargs kw;
    kw["args_0"] = view(tempo, {1, std::size_t(TEMPO_SAMPLES)});
    return as_block(output0(enc, kw), false);
}

FloatBlock LitertChain::run_tok(const FloatBlock& feats) {
    nb::gil_scoped_acquire gil;
    std::optional<FloatBlock> b = run_in_place(t_tok_.get(), feats.shape, feats.data);
    if (!b) {
        std::vector<std::size_t> shape(feats.shape.begin(), feats.shape.end());
        nb::kwargs kw;
        kw["args_0"] = nb::ndarray<nb::numpy, const float>(feats.data, shape.size(), shape.data(), nb::handle()).cast();
        b = as_block(output0(tok, kw), false);
    }
    // The size is checked on both the in-place and the runner route.
    expect_size(*b, TOKEN_VALUES, "tokeniser output");
    return std::move(*b);
}

// The runner call; the renderer's steps go through step_input / step_run,
// which take the interpreter's memory when they can.
FloatBlock LitertChain::run_step(const float* hist, const float* atok) {
    nb::gil_scoped_acquire gil;
    nb::kwargs kw;
    // The history and the audio tokens go under the keys found in the constructor, as views of the
    // caller's buffers.
    kw[hist_key.c_str()] = view(hist, {1, std::size_t(LC), std::size_t(CTX), std::size_t(LH), std::size_t(LW)});
    kw[atok_key.c_str()] = view(atok, {1, std::size_t(NA), std::size_t(CA)});
    FloatBlock b = as_block(output0(step, kw), false);
    expect_size(b, LATENT_VALUES, "step output");
    return b;
}

FloatBlock LitertChain::decode(nb::handle runner, const float* xs, int batch) {
    nb::gil_scoped_acquire gil;
    nb::kwargs kw;
    kw["args_0"] = view(xs, {std::size_t(batch), std::size_t(DEC_CHANNELS), std::size_t(LH), std::size_t(LW)});
    // Decoder outputs must be writable, so a read-only output is copied.
    return as_block(output0(runner, kw), true);
}

FloatBlock LitertChain::run_dec16(const float* xs) { return decode(dec16, xs, 16); }
FloatBlock LitertChain::run_dec8(const float* xs) { return decode(dec8, xs, 8); }

float* LitertChain::dec_input(int size) {
    // Clearing dec_keep_ may free the output returned by the previous dec_run, so that pointer
    // must not be used after this call.
    dec_pending_ = nullptr;
    dec_keep_.reset();
    // Size 16 selects the 16-input decoder; any other size selects the 8-input one.
    if (SignatureTensors* t = size == 16 ? t_dec16_.get() : t_dec8_.get()) {
        nb::gil_scoped_acquire gil;
        std::vector<float*> in = t->prepare({{"args_0", {size, DEC_CHANNELS, LH, LW}}});
        if (!in.empty()) {
            dec_pending_ = t;
            return in[0];
        }
    }
    return ModelChain::dec_input(size);
}

const float* LitertChain::dec_run(int size) {
    // The exchange clears the pending tensors, so a dec_run without a matching dec_input falls
    // back to the base class.
    SignatureTensors* t = std::exchange(dec_pending_, nullptr);
    if (!t) return ModelChain::dec_run(size);
    nb::gil_scoped_acquire gil;
    t->invoke();
    SignatureTensors::Output o = t->output0();
    expect_dec_output(FloatBlock{const_cast<float*>(o.data), o.size, o.shape, nullptr}, size);
    // A copied output is kept alive until the next dec_input.
    if (o.copy.is_valid()) dec_keep_ = keep(std::move(o.copy));
    return o.data;
}

float* LitertChain::step_input() {
    step_atok_ = nullptr;
    if (t_step_) {
        nb::gil_scoped_acquire gil;
        // The pointers come back in the order requested: in[0] for the history, in[1] for the
        // tokens.
        std::vector<float*> in = t_step_->prepare({{hist_key, {1, LC, CTX, LH, LW}}, {atok_key, {1, NA, CA}}});
        if (!in.empty()) {
            step_atok_ = in[1];
            return in[0];
        }
    }
    return ModelChain::step_input();
}

FloatBlock LitertChain::step_run(const float* atok) {
    float* atok_in = std::exchange(step_atok_, nullptr);
    if (!atok_in) return ModelChain::step_run(atok);
    // The caller has written the history through the pointer from step_input; only the
    // TOKEN_BLOCK_VALUES token floats are copied here.
    std::memcpy(atok_in, atok, TOKEN_BLOCK_VALUES * sizeof(float));
    nb::gil_scoped_acquire gil;
    t_step_->invoke();
    FloatBlock b = owned_copy(t_step_->output0());
    expect_size(b, LATENT_VALUES, "step output");
    return b;
}

bool litert_zero_copy() { return g_zero_copy.load(); }
void set_litert_zero_copy(bool on) { g_zero_copy.store(on); }

// -- Python surface ----------------------------------------------------------

nb::object LitertChain::py_run_enc(nb::handle tempo) {
    // The py_ methods run from Python with the GIL held and return the runners' numpy outputs
    // reshaped.
    nb::kwargs kw;
    kw["args_0"] = numpy().attr("asarray")(tempo).attr("reshape")(1, TEMPO_SAMPLES);
    return output0(enc, kw);
}

nb::object LitertChain::py_run_tok(nb::handle feats) {
    nb::kwargs kw;
    kw["args_0"] = feats;
    return output0(tok, kw).attr("reshape")(TOK_ROWS, NA, CA);
}

nb::object LitertChain::py_run_step(nb::handle hist, nb::handle atok) {
    nb::kwargs kw;
    kw[hist_key.c_str()] = hist;
    kw[atok_key.c_str()] = numpy().attr("asarray")(atok).attr("reshape")(1, NA, CA);
    return output0(step, kw).attr("reshape")(LC, LH, LW);
}

nb::object LitertChain::py_new_hist() {
    nb::object h = numpy().attr("empty")(nb::make_tuple(1, LC, CTX, LH, LW), "dtype"_a = "float32");
    auto a = nb::cast<nb::ndarray<float, nb::c_contig>>(h, false);
    // seed_history fills the new history from the canon.
    seed_history(canon().data(), a.data());
    return h;
}

nb::list LitertChain::py_run_dec_frames(nb::handle xs, int n) {
    nb::list out;
    if (n <= 0) return out;
    nb::object arr = numpy().attr("ascontiguousarray")(
        numpy().attr("asarray")(xs, "dtype"_a = "float32")[nb::slice(0, n)]);
    auto a = nb::cast<nb::ndarray<const float, nb::c_contig>>(arr, false);
    if (a.ndim() == 0 || a.shape(0) < std::size_t(n) || a.size() != std::size_t(n) * DEC_INPUT_VALUES)
        throw nb::value_error("decoder inputs must hold n inputs of (36, 90, 52)");
    DecodedImages dec = run_dec_frames(*this, a.data(), n);
    std::size_t j = 0, i = 0;
    for (float* img : dec.images) {
        while (img < dec.batches[j].data || img >= dec.batches[j].data + dec.batches[j].size) ++j, i = 0;
        // Indexing the batch array yields frame i of batch j as a numpy value taken from that
        // array.
        out.append(kept(dec.batches[j].owner)[nb::int_(i)]);
        ++i;
    }
    return out;
}

nb::object LitertChain::py_run_dec_batch(nb::handle xs, int n) {
    // Allocated before the n test, so n of 0 returns an empty (0, 3, FH, FW) array.
    nb::object res = numpy().attr("empty")(nb::make_tuple(n, 3, FH, FW), "dtype"_a = "float32");
    auto r = nb::cast<nb::ndarray<float, nb::c_contig>>(res, false);
    if (n <= 0) return res;
    nb::object arr = numpy().attr("ascontiguousarray")(
        numpy().attr("asarray")(xs, "dtype"_a = "float32")[nb::slice(0, n)]);
    auto a = nb::cast<nb::ndarray<const float, nb::c_contig>>(arr, false);
    if (a.size() != std::size_t(n) * DEC_INPUT_VALUES)
        throw nb::value_error("decoder inputs must hold n inputs of (36, 90, 52)");
    std::vector<float> batch;
    for (const DecBatch& b : plan_dec_batches(n)) {
        // The batch is filled to the decoder's size (16 or 8) with zeros, and only the first
        // `take` inputs are real; only those frames are copied out.
        batch.assign(std::size_t(b.size) * DEC_INPUT_VALUES, 0.0f);
        std::memcpy(batch.data(), a.data() + std::size_t(b.done) * DEC_INPUT_VALUES,
                    std::size_t(b.take) * DEC_INPUT_VALUES * sizeof(float));
        FloatBlock o = decode(b.size == 16 ? dec16 : dec8, batch.data(), b.size);
        std::memcpy(r.data() + std::size_t(b.done) * FRAME_VALUES, o.data,
                    std::size_t(b.take) * FRAME_VALUES * sizeof(float));
    }
    return res;
}

void py_shift_hist(nb::handle h, nb::handle lat) {
    nb::ndarray<float, nb::c_contig> hist;
    // Without conversion: the shift works in place, and a converted copy would never reach the
    // caller's array.
    if (!nb::try_cast(h, hist, false) || hist.size() != HIST_VALUES)
        throw nb::value_error("latent history must be a writable C-contiguous float32 array (1, 16, 16, 90, 52)");
    nb::object l = numpy().attr("ascontiguousarray")(lat, "dtype"_a = "float32").attr("reshape")(LC, LH, LW);
    auto la = nb::cast<nb::ndarray<const float, nb::c_contig>>(l, false);
    shift_history(hist.data(), la.data());
}

nb::tuple py_build_dec_inputs(nb::handle lats, int blk, nb::handle prev_lat) {
    nb::module_ np = numpy();
    auto as_latent = [&](nb::handle x) {
        return np.attr("ascontiguousarray")(x, "dtype"_a = "float32").attr("reshape")(LC, PLANE);
    };
    // keep_alive holds the converted arrays, so every pointer in ptrs stays valid until
    // build_dec_inputs returns.
    std::vector<nb::object> keep_alive;
    std::vector<const float*> ptrs;
    for (int j = 0; j < blk; ++j) {
        keep_alive.push_back(as_latent(lats[nb::int_(j)]));
        ptrs.push_back(nb::cast<nb::ndarray<const float, nb::c_contig>>(keep_alive.back(), false).data());
    }
    const float* prev = nullptr;
    if (!prev_lat.is_none()) {
        keep_alive.push_back(as_latent(prev_lat));
        prev = nb::cast<nb::ndarray<const float, nb::c_contig>>(keep_alive.back(), false).data();
    }
    // The input count depends on blk and on whether a previous latent was given.
    const int n = dec_input_count(blk, prev != nullptr);
    nb::object xs = np.attr("empty")(nb::make_tuple(n, DEC_CHANNELS, LH, LW), "dtype"_a = "float32");
    // With no inputs, the empty array is returned without building anything.
    if (n > 0)
        build_dec_inputs(ptrs.data(), blk, prev, nb::cast<nb::ndarray<float, nb::c_contig>>(xs, false).data());
    return nb::make_tuple(xs, n);
}

}  // namespace orvane::model_host::py
