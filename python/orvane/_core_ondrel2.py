"""Second-generation ondrel avatars in the native engine runtime.

The bundle (IMX file, zip or directory) is loaded and rendered in this
process by the model host's own parts (`orvane._ondrel2._model_host`): its
bundle loading, colour correction, LiteRT chain and chunk renderer. The
fixture keeps the chain (one set of interpreters per avatar); each runtime
drives a renderer of its own on it, so a new runtime costs no model loading.

Pictures come in the renderer's chunks: the first 22 records once 25,600
samples have been fed, 32 more at 44,000 and after every further 25,600, and
the rest of an utterance when `end_utterance()` flushes it. A record index
maps to the ticks it is shown on as `host_record_ticks` says: every tick shows
the image made from its own 800 samples, the first image also standing in for
the three ticks before it, which have none. Pictures that a flush renders past
the audio are never handed out.
"""
import os
import threading

import numpy as np

from ._core import EP_AUTO, Fixture
from ._core_chunked import ChunkedRuntime
from ._engine_runtime import host_chunk_end_tick
from ._exceptions import ModelLoadError


def _host():
    from ._ondrel2 import _model_host

    return _model_host


class Ondrel2Runtime(ChunkedRuntime):
    def _open_stream(self):
        return _host().Renderer(self._fx.chain, self._fx.cc)

    def _next_need(self, renderer):
        return _host().Renderer._need(renderer.ci)

    def _render(self, renderer, samples):
        renderer.feed(samples)
        self._pics.put_records(renderer.ready_chunks())

    def _ends_at(self, renderer, total):
        need = _host().Renderer._need
        ends, ci = int(self._pics.end_tick), int(renderer.ci)
        while need(ci) <= total:
            ends = host_chunk_end_tick(ci)
            ci += 1
        return ends

    def _finish(self, renderer):
        self._pics.put_records(renderer.flush_chunks())

    def samples_for_chunk(self, i):
        return int(_host().Renderer._need(int(i)))


class Ondrel2Fixture(Fixture):
    _runtime_class = Ondrel2Runtime

    def __init__(self, path, preferred_ep=EP_AUTO, intra_op_threads=0):
        mh = _host()
        self.path = os.fspath(path)
        self.preferred_ep = preferred_ep
        self.intra_op_threads = int(intra_op_threads)
        try:
            paths, _name, canon = mh.load_bundle(self.path, None)
        except SystemExit as e:
            # The host's refusal of a bundle ends its process; here it is an
            # error of this load, with the host's reason.
            why = "; ".join(getattr(e, "__notes__", ())) or f"the model host refused it (status {e.code})"
            raise ModelLoadError(f"cannot stream the ondrel2 bundle at {self.path}: {why}") from None
        try:
            self.cc, _report = mh.load_color_correct(self.path)
            self.chain = mh.LitertChain(paths, canon, mh.default_threads(len(paths), self.intra_op_threads))
        except Exception as e:
            raise ModelLoadError(f"cannot stream the ondrel2 bundle at {self.path}: {e}") from e
        self.lock = threading.Lock()
        self.audio_samples_per_tick = int(mh.SPF)
        self.audio_sample_rate = int(mh.SR)
        self.frame_width = int(mh.FW)
        self.frame_height = int(mh.FH)
        self.source = self._resting_picture()

    def _resting_picture(self):
        # The avatar at rest is what it renders from silence: the first chunk
        # of a stream fed nothing, of which the last image has settled most.
        records = _host().Renderer(self.chain, self.cc).flush_chunks()
        rgb = np.frombuffer(records[-1][1], np.uint8).reshape(self.frame_height, self.frame_width, 3)
        return np.ascontiguousarray(rgb[..., ::-1])
