"""Unified ("pellar2-unified") avatars in the native engine runtime.

The avatar is rendered by the package's unified engine (`orvane._p2u.engine`)
over the unified renderer, in this process: an avatar file is unpacked once
into the avatar cache, the engine loads the asset pack, the identity and their
ONNX sessions once per fixture, and each stream of a runtime gets the
engine's fresh per-stream objects. Audio is rendered one motion token (4
frames) at a time, as soon as the pack's look-ahead has arrived, so that the
first pictures of an utterance come early; `end_utterance()` renders the rest
over silence. 25 pictures a second (640 samples a tick), 512 x 512.
"""
import os
import threading

import numpy as np

from ._core import EP_AUTO, Fixture
from ._core_chunked import ChunkedRuntime
from ._exceptions import ModelLoadError


class UnifiedRuntime(ChunkedRuntime):
    def _open_stream(self):
        return self._fx.blocks()

    def _next_need(self, blocks):
        return blocks.need()

    def _render(self, blocks, samples):
        blocks.feed_f32(samples)
        self._put_ready(blocks)

    def _ends_at(self, blocks, total):
        return blocks.frames_at(total)

    def _finish(self, blocks):
        blocks.end()
        self._put_ready(blocks)

    def _put_ready(self, blocks):
        while True:
            first = blocks.b0
            out = blocks.next_block()
            if out is None:
                return
            self._pics.put_block(np.ascontiguousarray(out, dtype=np.uint8), first)

    def samples_for_chunk(self, i):
        return self._fx.samples_for_block(int(i))


class UnifiedFixture(Fixture):
    _runtime_class = UnifiedRuntime

    def __init__(self, path, preferred_ep=EP_AUTO, intra_op_threads=0):
        from ._p2u import engine as p2u

        self.path = os.fspath(path)
        self.preferred_ep = preferred_ep
        self.intra_op_threads = int(intra_op_threads)
        try:
            from ._open import _materialise

            root = _materialise(self.path)
            self._engine = p2u.P2UEngine(root, threads=self.intra_op_threads or None)
        except Exception as e:
            raise ModelLoadError(f"cannot stream the pellar2-unified avatar at {self.path}: {e}") from e
        self._p2u = p2u
        h = self._engine._h
        # One motion token per block: the smallest block the motion models
        # step by, and so the earliest pictures.
        self._block = int(h.C)
        self.lock = threading.Lock()
        self.audio_samples_per_tick = int(h.HOP)
        self.audio_sample_rate = 16000
        self.frame_width = self.frame_height = 512
        self.source = self._resting_picture()

    def blocks(self):
        """A new stream of the avatar, rendered block by block."""
        eng = self._engine
        return self._p2u._Blocks(eng, self._p2u._Stream(eng), self._block)

    def samples_for_block(self, i):
        """Samples after which the stream renders its block `i` (from 0)."""
        return ((i + 1) * self._block + int(self._engine._pk.R)) * self.audio_samples_per_tick

    def _resting_picture(self):
        # The avatar at rest is its first picture rendered from silence.
        blocks = self.blocks()
        blocks.feed_f32(np.zeros(blocks.need(), np.float32))
        rgb = np.asarray(blocks.next_block()[0], dtype=np.uint8)
        return np.ascontiguousarray(rgb[..., ::-1])
