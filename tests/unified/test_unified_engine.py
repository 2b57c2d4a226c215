"""The unified engine end to end: a "pellar2-unified" avatar (the fixture's
asset pack and identity archive) opened with orvane.open(), as a directory and
as an avatar file through the avatar cache, rendering speech into frames."""

import os
import sys

import numpy as np
import pytest

from fixtures.real_avatars import unified_avatar as make_avatar
from fixtures.real_avatars import unified_avatar_file as avatar_file
from fixtures.unified_pack import DROP

HOP = 640
RATE = 16000


@pytest.fixture(autouse=True)
def cache_root(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    return make_avatar(tmp_path_factory.mktemp("unified") / "av")


def speech(seconds, seed=0, extra=0):
    """int16 PCM bytes: a voiced, amplitude-modulated tone with a little noise."""
    n = int(seconds * RATE) + extra
    t = np.arange(n) / RATE
    rng = np.random.default_rng(seed)
    x = 0.4 * np.sin(2 * np.pi * 180 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t)) + 0.02 * rng.standard_normal(n)
    return (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()


def frame_count(pcm):
    return -(-(len(pcm) // 2) // HOP)


@pytest.mark.parametrize("route", ["directory", "avatar file"])
def test_open_and_render_speech(avatar, tmp_path, route):
    import orvane

    source = avatar if route == "directory" else avatar_file(avatar, tmp_path / "avatar.imx")
    pcm = speech(1.3, extra=17)
    with orvane.open(source) as av:
        assert av._engine_id == "pellar2-unified"
        frames = list(av.render(pcm))
        st = av._render_stats
    assert len(frames) == frame_count(pcm) == 33
    assert st.frames == 33
    for f in frames:
        assert isinstance(f, np.ndarray) and f.shape == (512, 512, 3) and f.dtype == np.uint8
    # the face moves: consecutive frames are not all the same picture
    assert len({f.tobytes() for f in frames}) > len(frames) // 2
    if route == "avatar file":
        entries = [p for p in (tmp_path / "cache" / "avatars").iterdir() if not p.name.startswith(".")]
        assert len(entries) == 1


@pytest.mark.parametrize("samples", [1, 639, 640, 641, 24 * HOP, 24 * HOP + 1, 49 * HOP - 5, 80 * HOP])
def test_one_frame_per_started_640_samples(avatar, samples):
    """Frame counts across frame, token (4 frames) and block boundaries; the
    look-ahead past the end of the audio reads as silence."""
    from orvane._p2u.engine import P2UEngine

    eng = P2UEngine(avatar)
    pcm = speech(0, extra=samples)
    frames = list(eng.frames(iter([pcm])))
    assert len(frames) == -(-samples // HOP)
    eng.close()


def test_empty_audio_gives_no_frames(avatar):
    from orvane._p2u.engine import P2UEngine

    eng = P2UEngine(avatar)
    assert list(eng.frames(iter([]))) == []
    assert list(eng.frames(iter([b"", b""]))) == []
    eng.close()


def test_frames_follow_the_speech_not_its_packaging(avatar):
    """The same clip gives the same frames whole, in pieces (odd byte splits
    included) and when rendered again; another clip or silence gives others."""
    import orvane

    pcm = speech(2.0, seed=1)
    cuts = [0, 1, 3001, 3002, 20000, 41111, len(pcm)]
    pieces = [pcm[a:b] for a, b in zip(cuts, cuts[1:])]
    with orvane.open(avatar) as av:
        whole = np.stack(list(av.render(pcm)))
        again = np.stack(list(av.render(pcm)))
        split = np.stack(list(av.render(iter(pieces))))
        other = np.stack(list(av.render(speech(2.0, seed=1)[::-1])))
        quiet = np.stack(list(av.render(bytes(len(pcm)))))
    assert np.array_equal(whole, again)
    assert np.array_equal(whole, split)
    assert whole.shape == other.shape == quiet.shape == (50, 512, 512, 3)
    assert not np.array_equal(whole, other)
    assert not np.array_equal(whole, quiet)


def test_interrupt_then_render_again(avatar):
    import orvane

    pcm = speech(2.4, seed=2)
    with orvane.open(avatar) as av:
        full = list(av.render(pcm))
        gen = av.render(pcm)
        first = [next(gen) for _ in range(5)]
        gen.close()  # the driver interrupts the engine
        assert av._engine.stop_reason == "interrupted"
        after = list(av.render(pcm))
    assert all(np.array_equal(a, b) for a, b in zip(first, full))
    assert len(after) == len(full) == 60
    # a fresh stream after the interruption: the same frames as the first render
    assert all(np.array_equal(a, b) for a, b in zip(after, full))


def test_close_releases_the_engine(avatar):
    import orvane
    from orvane._errors import Failed

    av = orvane.open(avatar)
    eng = av._engine
    gen = av.render(speech(1.0))
    next(gen)
    av._release()
    assert eng._closed and eng._ren is None and eng._pk is None
    eng.close()  # a second close is harmless
    with pytest.raises(Failed, match="this avatar is closed"):
        list(av.render(speech(0.5)))


@pytest.mark.parametrize(
    "pack, identity",
    [
        ({}, {"xcal_m": None}),            # no cross-eye calibration: the plain eye model
        ({"e3_feat_cols": 1}, {}),         # blink features: energy only
        ({"e3_feat_cols": 3}, {}),         # two audio-feature columns and energy
        ({"R": 10}, {}),                   # a longer look-ahead: smaller blocks
        ({"flow_dims": ()}, {"bank_proj": None}),  # no flow graph, unprojected bank keys
    ],
)
def test_avatar_variants_render(tmp_path, pack, identity):
    import orvane

    d = make_avatar(tmp_path / "av", pack=pack, identity=identity)
    pcm = speech(1.1, seed=3)
    with orvane.open(d) as av:
        frames = list(av.render(pcm))
    assert len(frames) == frame_count(pcm)
    assert frames[0].shape == (512, 512, 3)


def _drop_identity(root):
    os.remove(os.path.join(root, "identity.npz"))


def _break_graph(root):
    with open(os.path.join(root, "pack", "lite.onnx"), "wb") as f:
        f.write(b"not a graph")


@pytest.mark.parametrize(
    "pack, identity, spoil, match",
    [
        ({}, {}, _drop_identity, "identity.npz"),
        ({"json_extra": {"det_F": DROP}}, {}, None, "det_F"),
        ({}, {"members": {"bank_key": DROP}}, None, "bank_key"),
        ({}, {}, _break_graph, "cannot be used"),
        ({"npz_extra": {"DRV": np.arange(3)}}, {}, None, "DRV names 3"),
        ({"npz_extra": {"RKEY": np.arange(4)}}, {}, None, "RKEY names 4"),
        ({"npz_extra": {"EYE4": np.arange(60, 72)}}, {}, None, "EYE4 names a column outside"),
        ({"e3": {"hazard": {"w": [0.1] * 27, "b": 0.0, "cal": {"eo": {"delta": 0.0}},
                            "mu_x": [0.0] * 27, "sd_x": [1.0] * 27}}}, {}, None, "27 hazard weights"),
        ({"R": 47, "trunk_crop_r": -1}, {}, None, "look-ahead R 47"),
    ],
)
def test_unusable_avatar_is_invalid(tmp_path, pack, identity, spoil, match):
    import orvane
    from orvane._errors import InvalidAvatar
    from orvane._p2u.engine import P2UEngine, P2UInvalid

    d = make_avatar(tmp_path / "av", pack=pack, identity=identity)
    if spoil:
        spoil(d)
    with pytest.raises(P2UInvalid, match=match):
        P2UEngine(d)
    with pytest.raises(InvalidAvatar):
        orvane.open(d)


def test_missing_onnx_runtime_is_not_supported(avatar, monkeypatch):
    import orvane
    from orvane._errors import NotSupported
    from orvane._p2u.engine import P2UEngine, P2UUnavailable

    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(P2UUnavailable) as info:
        P2UEngine(avatar)
    assert isinstance(info.value.__cause__, ImportError)
    with pytest.raises(NotSupported):
        orvane.open(avatar)
