"""Loading first-generation avatars into the native runtime."""
from . import _core
from ._threads import PELLAR1, default_threads


class NativeFixtureLoaderMixin:
    """Base of the classes that render first-generation avatars.

    `_load_fixture_blocking(path)` loads the avatar (blocking; run it off the
    event loop) and leaves the fixture in `_fixture` and a runtime on it in
    `_runtime`.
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
        self._fixture = _core.Fixture(
            path, preferred_ep=_core.EP_AUTO, intra_op_threads=default_threads(PELLAR1)
        )
        self._runtime = _core.Runtime(self._fixture)
        return self._fixture
