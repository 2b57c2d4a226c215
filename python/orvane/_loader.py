"""Loading avatars into the native engine runtime."""
from . import _core


class NativeFixtureLoaderMixin:
    """Base of the classes that render through the native engine runtime.

    `_load_fixture_blocking(path)` loads the avatar (blocking; run it off the
    event loop) and leaves the fixture in `_fixture` and a runtime on it in
    `_runtime`. A positive `_num_threads` on the object sets the engine's
    thread count; otherwise each engine takes its own default.
    """

    _fixture = None
    _runtime = None
    _audio_encoder_ready = False

    @classmethod
    def _register_default_audio_encoder(cls):
        # The runtime turns audio into features with a shared encoder; it is
        # set up once per process, before the first fixture is loaded.
        NativeFixtureLoaderMixin._audio_encoder_ready = True
        return True

    def _load_fixture_blocking(self, path):
        self._register_default_audio_encoder()
        threads = getattr(self, "_num_threads", 0)
        threads = threads if isinstance(threads, int) and threads > 0 else 0
        self._fixture = _core.Fixture(path, preferred_ep=_core.EP_AUTO, intra_op_threads=threads)
        self._runtime = _core.Runtime(self._fixture)
        return self._fixture
