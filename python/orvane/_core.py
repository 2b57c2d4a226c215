"""Native first-generation runtime.

A `Fixture` is a loaded first-generation avatar and a `Runtime` renders it: float32
16 kHz audio goes in with `push_audio`, and one frame per tick of
`audio_samples_per_tick` samples comes out, in B, G, R channel order. A tick's
frame is composed only once `lookahead` further ticks of audio have arrived (the
model looks ahead to shape the mouth), so the frames of the last ticks of a clip
come out only when `end_utterance()` fills the look-ahead with silence.
`reset_stream()` drops all audio and state of the stream.

An avatar of this kind is a directory holding `fixture.npz`, or that file itself,
with the arrays
    source             height x width x 3 uint8, the resting picture (BGR)
    samples_per_tick   int, audio samples per frame
    sample_rate        int (optional, 16000)
    lookahead          int (optional, 2), ticks of audio a frame waits for
    pair_frames        bool (optional, false): `pull_frame()` gives (cluster, picture)
    chunk_frames       int array (optional): frames are delivered in chunks of these
                       sizes (the last size repeating), as chunked engines do;
                       `end_utterance()` delivers a last, partial chunk

`tick_compose_to_size(pcm, cluster, width, height)` composes the next tick of a
whole utterance buffer at another size; the runtime keeps its own position in
the buffer (one tick per call) and raises ValueError "cursor past end" when the
buffer holds no further tick. `reset_stream()` starts that position again.

Frames are deterministic: a frame depends on its tick's audio and on the tick's
index in the stream, which is stamped into the picture's bottom-right pixel.

Real avatars load through the same two names, chosen by the engine id in the
avatar's manifest: an "ondrel2" bundle (IMX file, zip or directory) renders
through the model host's LiteRT chain in this process (`_core_ondrel2`), a
"pellar2-unified" avatar through the unified renderer (`_core_unified`).
`Fixture(path)` then gives a fixture of that engine and `Runtime(fixture)` a
runtime of the same engine, with the same operations. A directory holding
`fixture.npz`, or such an archive itself, is always the format above. Nothing
is ever unpickled; any other avatar is refused with ModelLoadError.
"""
import os
import zipfile
from collections import deque

import numpy as np

EP_AUTO = "auto"
EP_CPU = "cpu"
ENGINE_ONLY = False

_FIXTURE_FILE = "fixture.npz"


_SUPPORTED = (
    'this runtime streams "ondrel2" bundles (an IMX file, a zip or a directory), "pellar2-unified" '
    "avatars (a file or a directory) and first-generation fixtures (a directory holding fixture.npz, or that "
    "archive)"
)


def _fixture_archive(path):
    """The fixture archive that `path` is or holds, or None."""
    if os.path.isdir(path):
        file = os.path.join(path, _FIXTURE_FILE)
        return file if os.path.isfile(file) else None
    try:
        with zipfile.ZipFile(path) as z:
            return path if "source.npy" in z.namelist() else None
    except (zipfile.BadZipFile, OSError):
        return None


def _unloadable(file):
    """Why the fixture archive `file` cannot be loaded without unpickling, or None."""
    fmt = np.lib.format
    try:
        with zipfile.ZipFile(file) as z:
            for name in z.namelist():
                with z.open(name) as f:
                    version = fmt.read_magic(f)
                    header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
                    if header(f)[2].hasobject:
                        return f"the fixture archive {file} holds object arrays, which are never loaded"
    except (zipfile.BadZipFile, ValueError) as e:
        return f"{file} is not a fixture archive ({e})"
    return None


def _engine_fixture_class(path):
    """The fixture class for the avatar at `path`: this module's own format, or
    the engine that its manifest names."""
    if _fixture_archive(path) is not None:
        return Fixture
    from ._imx_engine import engine_id_for_path

    engine = engine_id_for_path(path)
    if engine == "ondrel2":
        from ._core_ondrel2 import Ondrel2Fixture

        return Ondrel2Fixture
    if engine == "pellar2-unified":
        from ._core_unified import UnifiedFixture

        return UnifiedFixture
    from ._exceptions import ModelLoadError

    raise ModelLoadError(f"cannot stream the {engine!r} avatar at {path}: {_SUPPORTED}")


class Fixture:
    def __new__(cls, path, preferred_ep=EP_AUTO, intra_op_threads=0):
        if cls is Fixture:
            cls = _engine_fixture_class(os.fspath(path))
        return super().__new__(cls)

    def __init__(self, path, preferred_ep=EP_AUTO, intra_op_threads=0):
        path = os.fspath(path)
        file = _fixture_archive(path)
        why = f"no fixture archive at {path}: {_SUPPORTED}" if file is None else _unloadable(file)
        if why is not None:
            from ._exceptions import ModelLoadError

            raise ModelLoadError(why)
        with np.load(file, allow_pickle=False) as z:
            source = np.asarray(z["source"])
            spt = int(z["samples_per_tick"])
            self.audio_sample_rate = int(z["sample_rate"]) if "sample_rate" in z else 16000
            self.lookahead = int(z["lookahead"]) if "lookahead" in z else 2
            self.pair_frames = bool(z["pair_frames"]) if "pair_frames" in z else False
            chunks = [int(c) for c in np.asarray(z["chunk_frames"]).reshape(-1)] if "chunk_frames" in z else []
        if source.dtype != np.uint8 or source.ndim != 3 or source.shape[2] != 3:
            raise ValueError("the fixture's source picture must be height x width x 3 uint8")
        if spt <= 0 or self.lookahead < 0:
            raise ValueError("the fixture's tick size and look-ahead must be positive")
        if any(c <= 0 for c in chunks):
            raise ValueError("the fixture's chunk sizes must be positive")
        self.chunk_frames = tuple(chunks)
        self.source = source
        self.audio_samples_per_tick = spt
        self.frame_height, self.frame_width = source.shape[:2]
        self.preferred_ep = preferred_ep
        self.intra_op_threads = int(intra_op_threads)
        self.path = path


class Runtime:
    def __new__(cls, fixture):
        # A real avatar's fixture names the runtime of its engine.
        if cls is Runtime:
            cls = getattr(fixture, "_runtime_class", Runtime)
        return super().__new__(cls)

    def __init__(self, fixture):
        self._fx = fixture
        self._closed = False
        self.reset_stream()

    def reset_stream(self):
        self._live()
        self._audio = np.zeros(0, np.float32)  # samples not yet a whole tick
        self._ticks = deque()  # whole ticks waiting for their look-ahead
        self._ready = deque()  # composed frames: (tick index, picture)
        self._held = deque()  # composed frames waiting for their chunk to fill
        self._chunks = 0  # chunks delivered since the stream began
        self._index = 0  # ticks composed since the stream began
        self._cursor = 0  # next tick of the buffer given to tick_compose_to_size

    def push_audio(self, samples):
        self._live()
        x = np.asarray(samples, dtype=np.float32).reshape(-1)
        self._audio = np.concatenate([self._audio, x])
        spt = self._fx.audio_samples_per_tick
        whole = len(self._audio) // spt
        for i in range(whole):
            self._ticks.append(self._audio[i * spt : (i + 1) * spt])
        self._audio = self._audio[whole * spt :].copy()
        while len(self._ticks) > self._fx.lookahead:
            self._compose_next()

    def end_utterance(self):
        self._live()
        spt = self._fx.audio_samples_per_tick
        if len(self._audio):
            self._ticks.append(np.concatenate([self._audio, np.zeros(spt - len(self._audio), np.float32)]))
            self._audio = np.zeros(0, np.float32)
        while self._ticks:
            self._compose_next()
        self._ready.extend(self._held)
        self._held.clear()

    def ticks_available(self):
        return len(self._ready)

    def pull_frame(self, cluster=None):
        self._live()
        if not self._ready:
            raise RuntimeError("no frame is ready")
        index, picture = self._ready.popleft()
        if cluster is not None or self._fx.pair_frames:
            return index % 4, picture
        return picture

    def tick_compose_to_size(self, pcm, cluster, width, height):
        self._live()
        pcm = np.asarray(pcm, dtype=np.float32).reshape(-1)
        spt = self._fx.audio_samples_per_tick
        start = self._cursor * spt
        if start >= len(pcm):
            raise ValueError("cursor past end")
        tick = pcm[start : start + spt]
        picture = self._picture(tick, self._cursor)
        self._cursor += 1
        rows = np.arange(height) * self._fx.frame_height // height
        cols = np.arange(width) * self._fx.frame_width // width
        picture = np.ascontiguousarray(picture[rows][:, cols])
        if cluster is not None or self._fx.pair_frames:
            return (self._cursor - 1) % 4, picture
        return picture

    def get_source_frame(self, cluster=-1):
        return self._fx.source.copy()

    def samples_for_chunk(self, i):
        sizes = self._fx.chunk_frames
        if not sizes:
            return self._fx.audio_samples_per_tick
        frames = sum(sizes[min(j, len(sizes) - 1)] for j in range(int(i) + 1))
        return (frames + self._fx.lookahead) * self._fx.audio_samples_per_tick

    def close(self):
        self._closed = True

    def _live(self):
        if self._closed:
            raise RuntimeError("this runtime is closed")

    def _compose_next(self):
        tick = self._ticks.popleft()
        frame = (self._index, self._picture(tick, self._index))
        self._index += 1
        sizes = self._fx.chunk_frames
        if not sizes:
            self._ready.append(frame)
            return
        self._held.append(frame)
        size = sizes[min(self._chunks, len(sizes) - 1)]
        if len(self._held) >= size:
            self._ready.extend(self._held)
            self._held.clear()
            self._chunks += 1

    def _picture(self, tick, index):
        img = self._fx.source.copy()
        h, w = img.shape[:2]
        level = float(np.sqrt(np.mean(tick.astype(np.float64) ** 2))) if tick.size else 0.0
        mouth = int(round(min(1.0, level * 4.0) * (h // 3)))
        top = h * 2 // 3 - mouth // 2
        img[top : top + mouth, w // 3 : 2 * w // 3] = (20, 20, 120)  # BGR: a dark red mouth
        img[h - 1, w - 1, 0] = index % 256
        return img
