// Audio input: whatever a caller hands to a render becomes 16 kHz mono int16
// PCM byte strings (_pcm, _decode, _whole_clip, _chunks).
#include <nanobind/ndarray.h>

#include <cerrno>
#include <string>

#include "bindings.h"
#include "local/render/audio_convert.h"
#include "local/render/ffmpeg_decode.h"
#include "module_lookup.h"

namespace orvane::local::py {

namespace {

// The message every decoding refusal carries; the underlying error travels only as the refusal's
// detail.
constexpr const char* kUnreadable = "could not read that audio";

// Bytes, bytearray and memoryview are taken as PCM already, and pcm copies them into bytes without
// checking length or format. Because this test runs before is_path in both pcm and whole_clip, a
// bytes path counts as PCM, not as a file.
bool is_byte_string(nb::handle o) {
    return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr());
}

// A str or any os.PathLike counts as a path. Importing os each time is cheap because Python caches
// modules.
bool is_path(nb::handle o) {
    return PyUnicode_Check(o.ptr()) || is_instance(o, nb::module_::import_("os").attr("PathLike"));
}

// numpy, or None when it cannot be imported (arrays are then not recognised).
nb::object numpy_or_none() {
    // Only errors derived from Exception mean numpy is absent. Interrupts and exit requests pass
    // through.
    try {
        return nb::module_::import_("numpy");
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return nb::none();
    }
}

// Read from the module at each call, so a patched _SAMPLE_RATE applies to the next decode. 16000
// is used only when the module has no such attribute.
int sample_rate() { return nb::cast<int>(open_attr_or("_SAMPLE_RATE", nb::int_(16000))); }

// A new bytes object whose buffer the caller fills (with the GIL released).
nb::bytes new_bytes(size_t n, char** data) {
    // Null data makes Python allocate n bytes that may still be written. The pointer stays valid
    // for as long as the returned object lives.
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw nb::python_error();
    *data = PyBytes_AS_STRING(b);
    return nb::steal<nb::bytes>(b);
}

template <typename T>
using HostArray = nb::ndarray<const T, nb::device::cpu>;

template <typename T, typename Convert>
nb::object convert_array(nb::handle arr, Convert&& convert) {
    // A cast with conversion off succeeds only for a CPU array of exactly type T. When it fails,
    // numpy makes a contiguous copy, and the second cast either succeeds or raises.
    HostArray<T> a;
    if (!nb::try_cast(arr, a, false)) {
        // A layout the exchange protocol cannot describe: one contiguous copy.
        nb::object c = nb::module_::import_("numpy").attr("ascontiguousarray")(arr);
        a = nb::cast<HostArray<T>>(c, false);
    }
    // Shape and strides are copied into vectors that stay alive until the conversion ends, since
    // ArrayView only points at them.
    std::vector<int64_t> shape(a.ndim()), strides(a.ndim());
    for (size_t i = 0; i < a.ndim(); ++i) {
        shape[i] = static_cast<int64_t>(a.shape(i));
        strides[i] = a.stride(i);
    }
    ArrayView<T> v{a.data(), a.ndim(), shape.data(), strides.data()};
    // The result gets two bytes per counted element, so 48000 elements give a 96000-byte string.
    const size_t n = element_count(v.ndim, v.shape);
    char* out = nullptr;
    nb::bytes res = new_bytes(n * sizeof(int16_t), &out);
    {
        // Only the conversion loop runs without the GIL. The array a keeps the source buffer
        // alive, and convert touches no Python object.
        nb::gil_scoped_release unlocked;
        convert(v, reinterpret_cast<int16_t*>(out));
    }
    return res;
}

// The dtype is matched by equality. int16 samples are gathered as they are, while float32 and
// float64 are converted to int16. Any other dtype, such as int32 or uint8, raises TypeError with
// the dtype in the message.
nb::object pcm_array(nb::handle np, nb::handle arr) {
    nb::object dt = arr.attr("dtype");
    nb::object dtype = np.attr("dtype");
    if (dt.equal(dtype("int16")))
        return convert_array<int16_t>(arr, [](const auto& v, int16_t* o) { gather_int16(v, o); });
    if (dt.equal(dtype("float32")))
        return convert_array<float>(arr, [](const auto& v, int16_t* o) { float_to_int16(v, o); });
    if (dt.equal(dtype("float64")))
        return convert_array<double>(arr, [](const auto& v, int16_t* o) { float_to_int16(v, o); });
    std::string msg = "audio arrays must be int16, or float32/float64 in [-1, 1]; got " +
                      nb::cast<std::string>(nb::str(dt));
    throw nb::type_error(msg.c_str());
}

nb::object pcm_file(nb::handle obj) {
    nb::module_ os = nb::module_::import_("os");
    nb::object path = os.attr("fspath")(obj);
    // A PathLike whose fspath is bytes is decoded back to text here. The text form is used for
    // messages and for the PyAV fallback, and the encoded bytes for the file test and the decode.
    nb::object text = PyBytes_Check(path.ptr()) ? os.attr("fsdecode")(path) : path;
    nb::bytes encoded(os.attr("fsencode")(path));
    const std::string fs_path(encoded.c_str(), encoded.size());
    // When is_regular_file refuses the path, FileNotFoundError is raised before any decoder
    // starts.
    if (!is_regular_file(fs_path)) {
        // Built as Python text: the path may hold surrogate escapes.
        nb::object msg = nb::steal(PyUnicode_FromFormat("no audio at %S", text.ptr()));
        if (!msg.is_valid()) throw nb::python_error();
        PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
        throw nb::python_error();
    }
    const int rate = sample_rate();
    ChildResult r;
    // The errno of a system_error from ffmpeg_decode is kept and acted on only after the GIL is
    // held again, so no Python error is raised without it.
    int start_error = 0;
    {
        nb::gil_scoped_release unlocked;
        try {
            r = ffmpeg_decode(fs_path, rate);
        } catch (const std::system_error& e) {
            start_error = e.code().value();
        }
    }
    // ENOENT from starting the decoder hands the text path to the module's _decode. It is looked
    // up through the module, so a replaced _decode is the one called.
    if (start_error == ENOENT) return open_attr("_decode")(text);
    // Any other start errno becomes OSError carrying that errno, with "ffmpeg" as the filename.
    if (start_error != 0) {
        errno = start_error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "ffmpeg");
        throw nb::python_error();
    }
    // On a non-zero status, stderr is decoded with invalid UTF-8 replaced. Its first 300
    // characters become the detail of a Failed refusal.
    if (r.status != 0) {
        nb::object err = nb::steal(PyUnicode_DecodeUTF8(r.err.data(), static_cast<Py_ssize_t>(r.err.size()), "replace"));
        if (!err.is_valid()) throw nb::python_error();
        nb::object detail = err[nb::slice(nb::none(), nb::int_(300), nb::none())];
        raise_refused("Failed", nb::str(kUnreadable), detail);
    }
    return nb::bytes(r.out.data(), r.out.size());
}

// Order matters: byte strings, then paths, then numpy arrays. A list of floats is none of these
// and raises TypeError here, since iterables of pieces are split by _chunks before reaching _pcm.
nb::object pcm(nb::handle obj) {
    if (is_byte_string(obj)) {
        PyObject* b = PyBytes_FromObject(obj.ptr());
        if (!b) throw nb::python_error();
        return nb::steal(b);
    }
    if (is_path(obj)) return pcm_file(obj);
    nb::object np = numpy_or_none();
    // Without numpy, arrays fall through to the TypeError below.
    if (!np.is_none() && is_instance(obj, np.attr("ndarray"))) return pcm_array(np, obj);
    std::string msg =
        "audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
        "or an iterable of those; got " + class_name(obj);
    throw nb::type_error(msg.c_str());
}

// PyAV, used only when no `ffmpeg` executable can be found.
nb::object decode_with_pyav(nb::handle path) {
    // A failed import of av becomes Failed with the import error as detail, but only for ordinary
    // errors.
    nb::object av;
    try {
        av = nb::module_::import_("av");
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        raise_refused("Failed", nb::str(kUnreadable), e.value());
    }
    try {
        std::string buf;
        nb::list frames;
        nb::object resampler;
        // The container is entered and exited by hand, as a with block would be. On error,
        // __exit__ receives the exception, and only a falsy return re-raises it.
        nb::object container = av.attr("open")(path);
        nb::object entered = container.attr("__enter__")();
        try {
            resampler = av.attr("AudioResampler")(nb::arg("format") = "s16", nb::arg("layout") = "mono",
                                                   nb::arg("rate") = sample_rate());
            // Every frame is collected before any resampling, so the container is closed before
            // the resampler runs.
            for (nb::handle f : entered.attr("decode")(nb::arg("audio") = 0)) frames.append(f);
        } catch (nb::python_error& e) {
            nb::handle tb = e.traceback().is_valid() ? e.traceback() : nb::handle(Py_None);
            nb::object suppressed = container.attr("__exit__")(e.type(), e.value(), tb);
            if (!nb::bool_(suppressed)) throw;
            // Setting the container to None after a suppressed error stops __exit__ from being
            // called a second time below.
            container = nb::none();
        }
        if (!container.is_none()) container.attr("__exit__")(nb::none(), nb::none(), nb::none());
        frames.append(nb::none());  // flushes what the resampler still holds
        for (nb::handle f : frames) {
            nb::object out = resampler.attr("resample")(f);
            // resample may give None or an empty list, and both are skipped.
            if (out.is_none() || !nb::bool_(out)) continue;
            for (nb::handle piece : out) {
                // The resampler was asked for s16 mono, so each piece's raw bytes are two bytes
                // per sample and can be appended directly.
                nb::bytes raw(piece.attr("to_ndarray")().attr("tobytes")());
                buf.append(raw.c_str(), raw.size());
            }
        }
        // This ValueError is an ordinary error, so the handler below turns it into Failed with the
        // ValueError as detail.
        if (buf.empty()) {
            PyErr_SetString(PyExc_ValueError, "no audio in that file");
            throw nb::python_error();
        }
        return nb::bytes(buf.data(), buf.size());
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        raise_refused("Failed", nb::str(kUnreadable), e.value());
    }
}

// Returns PCM for anything that is one clip, or None for an iterable of pieces. A non-iterable
// that is not a clip still goes to _pcm, which raises its TypeError.
nb::object whole_clip(nb::handle audio) {
    if (is_byte_string(audio) || is_path(audio)) return open_attr("_pcm")(audio);
    nb::object np = numpy_or_none();
    if (!np.is_none() && is_instance(audio, np.attr("ndarray"))) return open_attr("_pcm")(audio);
    // Getting an iterator is the iterability test. Only TypeError means not iterable, and any
    // other error propagates.
    PyObject* it = PyObject_GetIter(audio.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return open_attr("_pcm")(audio);
    }
    // Only the iterator is dropped and no item is read, so a generator given as audio keeps all
    // its items for _chunks.
    Py_DECREF(it);
    return nb::none();
}

// The pieces of one render, made lazily as the engine asks for them; behaves
// like a generator (nothing runs until the first piece is asked for, and an
// error ends it).
struct PcmPieces {
    // audio is the caller's input, and clip is the precomputed whole clip or None. items is the
    // iterator over audio, set only once audio is known to be a sequence of pieces.
    nb::object audio, clip, items;
    bool started = false;
    bool done = false;

    nb::object next() {
        if (done) throw nb::stop_iteration();
        // Any exception, StopIteration included, leaves ok false, so done is set and every later
        // call raises StopIteration.
        struct EndOnError {
            PcmPieces* self;
            bool ok = false;
            ~EndOnError() { if (!ok) self->done = true; }
        } guard{this};
        if (!started) {
            started = true;
            // _whole_clip runs on the first next, not in _chunks, so a bad input raises at the
            // first iteration. A clip passed to _chunks skips this call.
            if (clip.is_none()) clip = open_attr("_whole_clip")(audio);
            if (clip.is_none()) items = nb::iter(audio);
        }
        if (!clip.is_none()) {
            // The whole clip is yielded exactly once.
            done = true;
            guard.ok = true;
            return clip;
        }
        // A null result with no error set means the items ran out. The guard then marks the object
        // done.
        PyObject* item = PyIter_Next(items.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            throw nb::stop_iteration();
        }
        // Each item is converted on its own by _pcm, so an item that is itself a list raises
        // TypeError.
        nb::object piece = open_attr("_pcm")(nb::steal(item));
        guard.ok = true;
        return piece;
    }
};

// Visits the three held objects and the heap type, so cycles through a pieces object can be
// collected. Nothing is visited until the instance is ready.
int pieces_traverse(PyObject* self, visitproc visit, void* arg) {
    if (!nb::inst_ready(self)) return 0;
    PcmPieces* p = nb::inst_ptr<PcmPieces>(self);
    Py_VISIT(p->audio.ptr());
    Py_VISIT(p->clip.ptr());
    Py_VISIT(p->items.ptr());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Dropping the three references breaks cycles during collection.
int pieces_clear(PyObject* self) {
    PcmPieces* p = nb::inst_ptr<PcmPieces>(self);
    p->audio.reset();
    p->clip.reset();
    p->items.reset();
    return 0;
}

// These slots put the nanobind type into Python's cyclic garbage collection.
PyType_Slot pieces_slots[] = {{Py_tp_traverse, (void*)pieces_traverse},
                              {Py_tp_clear, (void*)pieces_clear},
                              {0, nullptr}};

}  // namespace

void bind_audio(nb::module_& m) {
    m.def("_pcm", &pcm, nb::arg("obj").none(), "One audio object as one 16 kHz mono int16 PCM byte string.");
    m.def("_decode", &decode_with_pyav, nb::arg("path").none(),
          "An audio file decoded with PyAV (used when no ffmpeg executable can be found).");
    m.def("_whole_clip", &whole_clip, nb::arg("audio").none(),
          "The PCM of a whole input, or None when `audio` is an iterable of pieces.");

    // __iter__ returns the object itself. close only marks it done, so the next call raises
    // StopIteration, and the iterator over audio is left untouched.
    nb::class_<PcmPieces>(m, "_PcmPieces", nb::type_slots(pieces_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &PcmPieces::next)
        .def("close", [](PcmPieces& p) { p.done = true; });

    m.def(
        "_chunks",
        [](nb::object audio, nb::object clip) {
            // Python owns the new object through take_ownership. items stays None until the first
            // next decides between clip and pieces.
            auto* p = new PcmPieces{std::move(audio), std::move(clip), nb::none()};
            return nb::cast(p, nb::rv_policy::take_ownership);
        },
        nb::arg("audio").none(), nb::arg("clip").none() = nb::none(),
        "A generator of PCM pieces: the whole clip once, or one piece per item of `audio`.");
}

}  // namespace orvane::local::py
