"""Runtime of the native engine runtime for engines that render in chunks.

The real engines behind `orvane._core` (the model host's LiteRT chain, the
unified renderer) turn audio into pictures a chunk at a time. `ChunkedRuntime`
gives them the runtime's operations over one bookkeeping of the stream's
pictures in tick order (`orvane._engine_runtime.TickPictures`): exactly one
picture per tick of pushed audio, never one of a tick whose audio has not
come, handed out in order by `pull_frame` at the model's own size or by
`tick_compose_to_size` fitted into another size (aspect kept, black around),
both in BGR.

A push renders at once the first chunk that its audio completes, so that an
engine fed in pieces renders each chunk as its audio comes and a push takes
as long as that chunk's rendering. Audio beyond that chunk waits in the
runtime and is rendered a chunk at a time when its pictures are asked for:
`ticks_available()` already counts them (by the engine's schedule), so a
whole utterance pushed at once gives its first pictures after one chunk, not
after all of them. `end_utterance()` renders everything left.

An engine subclass supplies the stream: `_open_stream()` starts one,
`_next_need(stream)` is the audio the stream must have been given for its
next chunk, `_render(stream, samples)` gives it float32 16 kHz samples and
puts the pictures that they complete, `_ends_at(stream, total)` is where its
pictures would end with `total` samples given, and `_finish(stream)` renders
the rest once the utterance has ended. Model calls of all runtimes of one
fixture take the fixture's lock, so that its interpreters or sessions never
run twice at once.
"""
import numpy as np

from ._core import Runtime
from ._engine_runtime import TickPictures


class _Pending:
    """Audio pushed and not yet given to the engine, oldest first."""

    def __init__(self):
        self._parts = []
        self._first = 0  # samples of _parts[0] already taken
        self.size = 0

    def add(self, x):
        self._parts.append(x)
        self.size += x.size

    def take(self, n):
        """Up to `n` of the oldest samples, as one array."""
        out = []
        while n > 0 and self._parts:
            head = self._parts[0]
            part = head[self._first : self._first + n]
            out.append(part)
            n -= part.size
            self.size -= part.size
            self._first += part.size
            if self._first == head.size:
                self._parts.pop(0)
                self._first = 0
        return out[0] if len(out) == 1 else np.concatenate(out) if out else np.zeros(0, np.float32)


class ChunkedRuntime(Runtime):
    def __init__(self, fixture):
        self._fx = fixture
        self._closed = False
        self._stream = None  # the engine's stream, opened at its first audio
        self._pending = _Pending()
        self._pics = TickPictures(fixture.audio_samples_per_tick, fixture.frame_height, fixture.frame_width)

    # -- what an engine supplies ------------------------------------------------------

    def _open_stream(self):
        raise NotImplementedError

    def _next_need(self, stream):
        raise NotImplementedError

    def _render(self, stream, samples):
        raise NotImplementedError

    def _ends_at(self, stream, total):
        raise NotImplementedError

    def _finish(self, stream):
        raise NotImplementedError

    # -- the runtime's operations --------------------------------------------------------

    def reset_stream(self):
        self._live()
        # Opening the engine's next stream waits for its first audio, which
        # comes on the engine worker; a reset stays cheap on the caller's thread.
        self._stream = None
        self._pending = _Pending()
        self._pics.reset()

    def push_audio(self, samples):
        self._live()
        self._take_audio(np.asarray(samples, dtype=np.float32).reshape(-1))
        self._render_next()

    def end_utterance(self):
        self._live()
        if not self._pics.fed_samples:
            return  # nothing to finish: a flush would render silence for no tick
        with self._fx.lock:
            stream = self._current()
            if self._pending.size:
                self._render(stream, self._pending.take(self._pending.size))
            self._finish(stream)

    def ticks_available(self):
        pics = self._pics
        if not self._pending.size:
            return int(pics.available())
        ends = self._ends_at(self._current(), self._given() + self._pending.size)
        return max(0, min(int(ends), int(pics.audio_ticks)) - int(pics.cursor))

    def pull_frame(self, cluster=None):
        self._live()
        self._render_for_cursor()
        picture = self._pics.pull()
        return picture if cluster is None else (0, picture)

    def tick_compose_to_size(self, pcm, cluster, width, height):
        self._live()
        pcm = np.asarray(pcm, dtype=np.float32).reshape(-1)
        # `pcm` is the whole utterance so far; the runtime takes what it has not had.
        known = int(self._pics.fed_samples)
        if pcm.size > known:
            self._take_audio(pcm[known:])
        self._render_for_cursor()
        picture = self._pics.compose(int(width), int(height))
        return picture if cluster is None else (0, picture)

    def get_source_frame(self, cluster=-1):
        return self._fx.source.copy()

    def close(self):
        self._closed = True
        self._stream = None
        self._pending = _Pending()
        self._pics.reset()

    # -- helpers -----------------------------------------------------------------------

    def _current(self):
        if self._stream is None:
            self._stream = self._open_stream()
        return self._stream

    def _given(self):
        return int(self._pics.fed_samples) - self._pending.size

    def _take_audio(self, samples):
        if samples.size:
            self._pics.fed(samples.size)
            # A copy: the caller may reuse its buffer before this audio is rendered.
            self._pending.add(np.array(samples, dtype=np.float32, copy=True))

    def _render_next(self):
        """Gives the engine the waiting audio up to its next chunk, which that
        renders; False when no audio was waiting."""
        if not self._pending.size:
            return False
        with self._fx.lock:
            stream = self._current()
            n = max(1, int(self._next_need(stream)) - self._given())
            self._render(stream, self._pending.take(n))
        return True

    def _render_for_cursor(self):
        while not self._pics.available() and self._render_next():
            pass
