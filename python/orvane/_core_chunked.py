"""Runtime of the native engine runtime for engines that render in chunks.

The real engines behind `orvane._core` (the model host's LiteRT chain, the
unified renderer) turn audio into pictures a chunk at a time: a push that
completes a chunk renders it, and the pictures of the chunk become ready
together, ahead of or behind the audio pushed. `ChunkedRuntime` gives them the
runtime's operations over one bookkeeping of the stream's pictures in tick
order (`orvane._engine_runtime.TickPictures`): exactly one picture per tick of
pushed audio, never one of a tick whose audio has not come, handed out in
order by `pull_frame` at the model's own size or by `tick_compose_to_size`
fitted into another size (aspect kept, black around), both in BGR.

An engine subclass supplies the stream: `_open_stream()` starts one,
`_render(stream, samples)` gives it float32 16 kHz samples and puts the
pictures that they complete, `_finish(stream)` renders the rest once the
utterance has ended. Model calls of all runtimes of one fixture take the
fixture's lock, so that its interpreters or sessions never run twice at once.
"""
import numpy as np

from ._core import Runtime
from ._engine_runtime import TickPictures


class ChunkedRuntime(Runtime):
    def __init__(self, fixture):
        self._fx = fixture
        self._closed = False
        self._stream = None  # the engine's stream, opened at its first audio
        self._pics = TickPictures(fixture.audio_samples_per_tick, fixture.frame_height, fixture.frame_width)

    # -- what an engine supplies ------------------------------------------------------

    def _open_stream(self):
        raise NotImplementedError

    def _render(self, stream, samples):
        raise NotImplementedError

    def _finish(self, stream):
        raise NotImplementedError

    # -- the runtime's operations --------------------------------------------------------

    def reset_stream(self):
        self._live()
        # Opening the engine's next stream waits for its first audio, which
        # comes on the engine worker; a reset stays cheap on the caller's thread.
        self._stream = None
        self._pics.reset()

    def push_audio(self, samples):
        self._live()
        self._feed(np.ascontiguousarray(samples, dtype=np.float32).reshape(-1))

    def end_utterance(self):
        self._live()
        with self._fx.lock:
            self._finish(self._current())

    def ticks_available(self):
        return int(self._pics.available())

    def pull_frame(self, cluster=None):
        self._live()
        picture = self._pics.pull()
        return picture if cluster is None else (0, picture)

    def tick_compose_to_size(self, pcm, cluster, width, height):
        self._live()
        pcm = np.asarray(pcm, dtype=np.float32).reshape(-1)
        # `pcm` is the whole utterance so far; the engine gets what it has not had.
        fed = int(self._pics.fed_samples)
        if pcm.size > fed:
            self._feed(np.ascontiguousarray(pcm[fed:]))
        picture = self._pics.compose(int(width), int(height))
        return picture if cluster is None else (0, picture)

    def get_source_frame(self, cluster=-1):
        return self._fx.source.copy()

    def close(self):
        self._closed = True
        self._stream = None
        self._pics.reset()

    # -- helpers -----------------------------------------------------------------------

    def _current(self):
        if self._stream is None:
            self._stream = self._open_stream()
        return self._stream

    def _feed(self, samples):
        if not samples.size:
            return
        with self._fx.lock:
            stream = self._current()
            self._pics.fed(samples.size)
            self._render(stream, samples)
