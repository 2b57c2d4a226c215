"""The native engine runtime on real avatars: ondrel2 bundles through the model
host's LiteRT chain, unified avatars through the unified renderer, and the
refusal of everything else."""
import json
import math
import os
import pickle

import numpy as np
import pytest

from fixtures.bundles import BUNDLE_KINDS
from fixtures.host_bundles import tone
from fixtures.real_avatars import ondrel2_bundle, unified_avatar, unified_avatar_file

from orvane import _core
from orvane._exceptions import ModelLoadError

# Blue of the fixture models' picture of frame f: 0.25 x (f mod 4), its place
# in its latent, in 8 bits.
BLUE = (0, 63, 127, 191)


def pull_all(rt):
    return [rt.pull_frame() for _ in range(rt.ticks_available())]


@pytest.fixture(scope="module")
def o2(tmp_path_factory):
    return _core.Fixture(str(ondrel2_bundle(tmp_path_factory.mktemp("o2"), "imx")))


@pytest.fixture(autouse=True)
def cache_root(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))


@pytest.mark.parametrize("kind", BUNDLE_KINDS)
def test_an_ondrel2_bundle_loads_in_every_form(tmp_path, kind):
    fx = _core.Fixture(str(ondrel2_bundle(tmp_path, kind)))
    rt = _core.Runtime(fx)
    assert type(fx).__name__ == "Ondrel2Fixture" and isinstance(fx, _core.Fixture)
    assert isinstance(rt, _core.Runtime)
    assert (fx.audio_samples_per_tick, fx.audio_sample_rate, fx.frame_width, fx.frame_height) == (800, 16000, 416, 720)
    rest = rt.get_source_frame(-1)
    assert rest.shape == (720, 416, 3) and rest.dtype == np.uint8


def test_every_tick_shows_the_picture_of_its_own_audio(o2):
    rt = _core.Runtime(o2)
    rt.push_audio(tone(44000))
    pics = pull_all(rt)
    assert len(pics) == 55 and all(p.shape == (720, 416, 3) for p in pics)
    blue = [int(p[0, 0, 0]) for p in pics]  # BGR
    assert blue[3:] == [BLUE[t % 4] for t in range(3, 55)]
    # Ticks 0 to 2 have no image of their own: the first one stands in.
    assert all(np.array_equal(p, pics[3]) for p in pics[:3])


def test_pictures_come_in_the_host_chunks_whatever_the_pieces(o2):
    rt = _core.Runtime(o2)
    x = tone(69600)
    ready, fed = [], 0
    for end in (25599, 25600, 43999, 44000, 69599, 69600):
        for i in range(fed, end, 320):
            rt.push_audio(x[i : min(i + 320, end)])
        fed = end
        ready.append(rt.ticks_available())
    # 24 pictures (ticks 0 to 23) once the first chunk is in; then every tick
    # whose audio has begun, up to the chunk's last.
    assert ready == [0, 24, 24, 55, 56, 87]
    assert [rt.samples_for_chunk(i) for i in range(4)] == [25600, 44000, 69600, 95200]
    whole = _core.Runtime(o2)
    whole.push_audio(x)
    assert all(np.array_equal(a, b) for a, b in zip(pull_all(rt), pull_all(whole)))


def test_a_whole_utterance_renders_one_chunk_at_once_and_the_rest_when_asked_for(o2):
    x = tone(100_000)
    rt = _core.Runtime(o2)
    rt.push_audio(x)
    renderer = rt._stream
    # Every picture that the audio makes is counted, but only the first chunk
    # is rendered by the push: the first pictures come without waiting for
    # the rest. Chunks 0 to 3 (need 95,200 samples) end at tick 120.
    assert renderer._c_n == 1
    assert rt.ticks_available() == 120
    whole = pull_all(rt)
    assert len(whole) == 120 and renderer._c_n == 4
    pieces = _core.Runtime(o2)
    for i in range(0, x.size, 320):
        pieces.push_audio(x[i : i + 320])
    assert all(np.array_equal(a, b) for a, b in zip(whole, pull_all(pieces)))
    rt.end_utterance()
    assert len(pull_all(rt)) == 125 - 120


def test_audio_is_taken_when_pushed_not_when_rendered(o2):
    # A caller may reuse its buffer once push_audio returns: chunks rendered
    # later still show the audio as it was pushed.
    x = tone(100_000)
    want = _core.Runtime(o2)
    want.push_audio(x.copy())
    rt = _core.Runtime(o2)
    buf = x.copy()
    rt.push_audio(buf)
    buf[:] = 0.9
    assert all(np.array_equal(a, b) for a, b in zip(pull_all(rt), pull_all(want)))


@pytest.mark.parametrize("samples", [1, 800, 5000, 25600, 30000, 44001])
def test_an_utterance_end_gives_one_picture_per_tick_and_none_past_the_audio(o2, samples):
    rt = _core.Runtime(o2)
    rt.push_audio(tone(samples))
    pics = pull_all(rt)
    rt.end_utterance()
    pics += pull_all(rt)
    assert len(pics) == math.ceil(samples / 800)
    assert rt.ticks_available() == 0
    with pytest.raises(RuntimeError, match="no frame is ready"):
        rt.pull_frame()
    # A new stream starts at tick 0 again and renders the same audio alike.
    rt.reset_stream()
    rt.push_audio(tone(samples))
    rt.end_utterance()
    again = pull_all(rt)
    assert len(again) == len(pics) and all(np.array_equal(a, b) for a, b in zip(again, pics))


def test_an_utterance_end_without_audio_renders_nothing(o2):
    rt = _core.Runtime(o2)
    rt.end_utterance()
    assert rt.ticks_available() == 0 and rt._stream is None  # no chunk of silence rendered


def test_runtimes_of_one_fixture_keep_their_own_streams(o2):
    a, b = _core.Runtime(o2), _core.Runtime(o2)
    x = tone(44000)
    for i in range(0, 44000, 4000):
        a.push_audio(x[i : i + 4000])
        b.push_audio(np.zeros(4000, np.float32))
    alone = _core.Runtime(o2)
    alone.push_audio(x)
    assert all(np.array_equal(p, q) for p, q in zip(pull_all(a), pull_all(alone)))
    assert b.ticks_available() == 55


def test_composed_pictures_are_the_pictures_fitted_into_the_size(o2):
    x = tone(26000)
    native = _core.Runtime(o2)
    native.push_audio(x)
    pics = pull_all(native)
    rt = _core.Runtime(o2)
    wide = [rt.tick_compose_to_size(x, -1, 1280, 720) for _ in range(len(pics))]
    # Every tick whose picture has come; the next one has none yet.
    with pytest.raises(ValueError, match="cursor past end"):
        rt.tick_compose_to_size(x, -1, 1280, 720)
    for (cluster, w), p in zip(wide, pics):
        assert w.shape == (720, 1280, 3) and w.dtype == np.uint8
        assert np.array_equal(w[:, 432:848], p)
        assert not w[:, :432].any() and not w[:, 848:].any()
    half = _core.Runtime(o2)
    small = half.tick_compose_to_size(x, None, 208, 360)
    assert small.shape == (360, 208, 3)
    assert np.abs(small.astype(int) - pics[0][::2, ::2]).mean() < 2
    with pytest.raises(ValueError):
        half.tick_compose_to_size(x, -1, 0, 720)


def test_the_resting_picture_is_the_avatar_rendered_from_silence(o2):
    rt = _core.Runtime(o2)
    rest = rt.get_source_frame(-1)
    assert np.array_equal(rest, rt.get_source_frame(0))
    rt.push_audio(np.zeros(25600, np.float32))
    assert np.array_equal(rest, pull_all(rt)[-1])
    rest[:] = 0  # the caller's copy
    assert rt.get_source_frame(-1).any()


def test_a_closed_runtime_refuses_work(o2):
    rt = _core.Runtime(o2)
    rt.close()
    for call in (lambda: rt.push_audio(tone(800)), rt.pull_frame, rt.end_utterance, rt.reset_stream,
                 lambda: rt.tick_compose_to_size(tone(800), -1, 64, 64)):
        with pytest.raises(RuntimeError, match="closed"):
            call()


# -- unified avatars ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def unified_dir(tmp_path_factory):
    return unified_avatar(tmp_path_factory.mktemp("unified") / "av")


@pytest.fixture(scope="module")
def unified(unified_dir):
    return _core.Fixture(unified_dir)


def test_a_unified_avatar_loads_from_its_directory_or_its_file(unified_dir, tmp_path):
    for path in (unified_dir, unified_avatar_file(unified_dir, tmp_path / "av.imx")):
        fx = _core.Fixture(path)
        assert type(fx).__name__ == "UnifiedFixture"
        assert (fx.audio_samples_per_tick, fx.audio_sample_rate, fx.frame_width, fx.frame_height) == (640, 16000, 512, 512)
        assert fx.source.shape == (512, 512, 3) and fx.source.any()


def test_unified_pictures_come_a_motion_token_at_a_time(unified):
    rt = _core.Runtime(unified)
    x = tone(16000)
    counts = []
    for i in range(3):
        need = rt.samples_for_chunk(i)
        rt.push_audio(x[int(rt._pics.fed_samples) : need - 1])
        counts.append(rt.ticks_available())
        rt.push_audio(x[need - 1 : need])
        counts.append(rt.ticks_available())
    assert counts == [0, 4, 4, 8, 8, 12]
    rt.push_audio(x[rt.samples_for_chunk(2) :])
    assert rt.ticks_available() == 20  # blocks 0 to 4, three of them still to render
    pics = pull_all(rt)
    rt.end_utterance()
    pics += pull_all(rt)
    assert len(pics) == 25 and all(p.shape == (512, 512, 3) and p.dtype == np.uint8 for p in pics)
    # The same speech renders alike on a new stream; silence renders otherwise.
    rt.reset_stream()
    rt.push_audio(x)
    rt.end_utterance()
    assert all(np.array_equal(a, b) for a, b in zip(pull_all(rt), pics))
    quiet = _core.Runtime(unified)
    quiet.push_audio(np.zeros(16000, np.float32))
    quiet.end_utterance()
    assert any(not np.array_equal(a, b) for a, b in zip(pull_all(quiet), pics))


# -- what does not load --------------------------------------------------------------------


class _Boom:
    """Unpickling this writes a marker file: proof that something unpickled."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _session_avatar(d):
    os.makedirs(d)
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump({"engine": "pellar2-light"}, f)
    return d


def _empty_dir(d):
    os.makedirs(d)
    return d


def _pickle_file(d):
    os.makedirs(d)
    path = os.path.join(d, "avatar.imx")
    with open(path, "wb") as f:
        pickle.dump(_Boom(os.path.join(d, "unpickled")), f)
    return path


def _object_npz(d):
    os.makedirs(d)
    arr = np.empty(1, dtype=object)
    arr[0] = _Boom(os.path.join(d, "unpickled"))
    np.savez(os.path.join(d, "fixture.npz"), source=arr, samples_per_tick=640)
    return d


def _bundle_without_canon(d):
    bundle = ondrel2_bundle(d)
    os.remove(bundle / "canon.bin")
    return str(bundle)


@pytest.mark.parametrize(
    "make, match",
    [
        (_session_avatar, r"'pellar2-light' avatar .*this runtime streams \"ondrel2\" bundles"),
        (_empty_dir, r"'pellar1' avatar .*this runtime streams"),
        (_pickle_file, r"'pellar1' avatar .*this runtime streams"),
        (_object_npz, r"object arrays.*never loaded"),
        (_bundle_without_canon, r"ondrel2 bundle at .*: FATAL: no canon\.bin"),
    ],
)
def test_what_cannot_stream_is_refused_without_unpickling(tmp_path, make, match):
    path = make(str(tmp_path / "avatar"))
    with pytest.raises(ModelLoadError, match=match) as err:
        _core.Fixture(path)
    assert "allow_pickle" not in str(err.value)
    assert not os.path.exists(tmp_path / "avatar" / "unpickled")
