"""First-generation adapter on the native runtime: every tick of a clip comes
out (its tail included), each render is a fresh stream, and frames are RGB."""
import numpy as np
import pytest

from fixtures import local_avatars as la

import orvane._open as o
from orvane import _core
from orvane._errors import InvalidAvatar

SPT = 640


@pytest.fixture
def avatar(tmp_path):
    return la.pellar1_avatar(tmp_path / "p1", samples_per_tick=SPT, lookahead=3)


def reference(path, pcm):
    """The runtime's own frames for one clip on a fresh stream, made RGB."""
    rt = _core.Runtime(_core.Fixture(path))
    rt.push_audio(np.frombuffer(pcm, "<i2").astype(np.float32) / 32768.0)
    rt.end_utterance()
    return [rt.pull_frame()[:, :, ::-1] for _ in range(rt.ticks_available())]


def same(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


def test_the_whole_clip_comes_out_tail_included(avatar):
    pcm = la.speech_pcm(1.0) + bytes(2 * 100)  # 25 ticks and a partial one
    eng = o._FixtureEngine(avatar)
    frames = list(eng.frames([pcm[:999 * 2], b"", pcm[999 * 2:]]))
    assert len(frames) == 26  # no look-ahead tick and no partial tick is lost
    assert same(frames, reference(avatar, pcm))


def test_each_render_is_a_fresh_stream(avatar):
    eng = o._FixtureEngine(avatar)
    pcm = la.speech_pcm(0.5)
    first = list(eng.frames([pcm]))
    second = list(eng.frames([pcm]))  # ran to its end: no interrupt in between
    assert same(first, second)
    # A render abandoned half-way leaves audio in the runtime; the next render
    # must not see it, even before any interrupt.
    it = eng.frames([pcm, pcm])
    next(it)
    del it
    assert same(list(eng.frames([pcm])), first)


def test_frames_are_contiguous_rgb_whatever_the_runtime_returns(tmp_path):
    plain = la.pellar1_avatar(tmp_path / "plain", width=5, height=3)
    paired = la.pellar1_avatar(tmp_path / "paired", width=5, height=3, pair_frames=True)
    pcm = la.speech_pcm(0.3)
    a = list(o._FixtureEngine(plain).frames([pcm]))
    b = list(o._FixtureEngine(paired).frames([pcm]))
    assert same(a, b)
    src = _core.Fixture(plain).source
    f = a[0]
    assert f.flags["C_CONTIGUOUS"] and f.dtype == np.uint8 and f.shape == (3, 5, 3)
    assert tuple(f[0, 0]) == tuple(src[0, 0, ::-1])


def test_channel_reversal_table(avatar):
    bgr = np.zeros((2, 3, 3), np.uint8)
    bgr[0, 0] = (10, 20, 30)
    cases = [bgr, np.ascontiguousarray(bgr[::-1])[::-1], np.arange(18, dtype=np.uint16).reshape(2, 3, 3)]
    for picture in cases:
        eng = o._FixtureEngine(avatar)
        eng._rt = _ScriptedRuntime([picture, (7, picture)])
        out = list(eng.frames([b"\0\0"]))
        assert len(out) == 2
        for f in out:
            assert f.flags["C_CONTIGUOUS"] and f.dtype == picture.dtype
            assert np.array_equal(f, picture[:, :, ::-1])
        assert tuple(out[0][0, 0])[:3] == tuple(picture[0, 0, ::-1])


class _ScriptedRuntime:
    """A runtime whose frames become ready at the end of the utterance."""

    def __init__(self, results):
        self.results = list(results)
        self.calls = []
        self.ended = False

    def reset_stream(self):
        self.calls.append("reset_stream")

    def push_audio(self, samples):
        self.calls.append(("push_audio", samples))

    def end_utterance(self):
        self.calls.append("end_utterance")
        self.ended = True

    def ticks_available(self):
        return len(self.results) if self.ended else 0

    def pull_frame(self):
        return self.results.pop(0)


def test_samples_reach_the_runtime_as_float32_over_32768(avatar):
    eng = o._FixtureEngine(avatar)
    rt = eng._rt = _ScriptedRuntime([])
    assert list(eng.frames([b"", np.array([-32768, 32767, 0], "<i2").tobytes(), b""])) == []
    pushes = [c[1] for c in rt.calls if isinstance(c, tuple)]
    assert len(pushes) == 1  # empty pieces push nothing
    x = pushes[0]
    assert x.dtype == np.float32 and x.ndim == 1
    assert x.tolist() == [-1.0, np.float32(32767 / 32768), 0.0]
    assert rt.calls[0] == "reset_stream" and rt.calls[-1] == "end_utterance"


def test_all_empty_pieces_give_no_frame(avatar):
    assert list(o._FixtureEngine(avatar).frames([b"", b""])) == []


def test_odd_piece_fails_the_render(avatar):
    it = o._FixtureEngine(avatar).frames([b"\0\0\0"])
    with pytest.raises(ValueError):
        next(it)


@pytest.mark.parametrize("make", [lambda d: str(d / "missing"), lambda d: la.pellar1_avatar(d / "bad", samples_per_tick=0)])
def test_unusable_avatar_is_invalid(tmp_path, make):
    with pytest.raises(InvalidAvatar) as e:
        o._FixtureEngine(make(tmp_path))
    assert str(e.value) == "that is not a usable avatar"
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_close_drops_everything_and_interrupt_still_returns(avatar):
    eng = o._FixtureEngine(avatar)
    assert isinstance(eng._fx, _core.Fixture) and isinstance(eng._rt, _core.Runtime)
    eng.interrupt()
    eng.close()
    assert eng._fx is None and eng._rt is None
    eng.interrupt()
