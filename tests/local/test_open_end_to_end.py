"""orvane.open() and Avatar.render() over the package's own engines: session
and first-generation avatars, given as directories and as avatar files."""

import json

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.bundles import write_imx
from orvane._errors import Failed, NotSupported


@pytest.fixture(autouse=True)
def cache_root(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))


def test_session_avatar_directory(tmp_path):
    import orvane

    d = la.session_avatar(tmp_path / "av")
    pcm = la.speech_pcm(1.0, tail_s=0.2)
    with orvane.open(d) as av:
        frames = list(av.render(pcm))
        st = av._render_stats
    assert len(frames) >= 29  # the 1.2 s clip implies 30 frames at 25 fps
    assert all(isinstance(f, np.ndarray) and f.dtype == np.uint8 for f in frames)
    assert st.frames == len(frames) and st.render_seconds >= 1e-9
    assert av._closed


def test_session_avatar_file_is_unpacked_once(tmp_path):
    import orvane

    manifest = json.dumps({"engine": "pellar2-golden", "session": {}}).encode()
    f = write_imx(tmp_path / "avatar.imx", [("manifest.json", manifest)])
    pcm = la.speech_pcm(0.6, tail_s=0.2)
    for _ in range(2):
        with orvane.open(str(f)) as av:
            assert av._engine_id == "pellar2-golden"
            assert len(list(av.render(pcm))) >= 19
    entries = [p for p in (tmp_path / "cache" / "avatars").iterdir() if not p.name.startswith(".")]
    assert len(entries) == 1


def test_first_generation_avatar_takes_pieces_and_arrays(tmp_path):
    import orvane

    d = la.pellar1_avatar(tmp_path / "p1", samples_per_tick=640, lookahead=0)
    with orvane.open(d) as av:
        assert av._engine_id == "pellar1"
        pieces = [la.speech_pcm(0.2), la.tone(0.2)]  # bytes, then a float array
        frames = list(av.render(pieces))
        assert len(frames) == 10
        assert frames[0].flags["C_CONTIGUOUS"] and frames[0].shape == (6, 8, 3)
        with pytest.raises(Failed, match="no frames came out"):
            list(av.render(b""))


def test_session_refusal_reaches_the_caller_as_a_public_error(tmp_path):
    import orvane

    d = la.session_avatar(
        tmp_path / "av", refuse={"error": "EngineUnavailable", "message": "needs a newer CPU", "detail": "avx"}
    )
    with pytest.raises(NotSupported) as err:
        orvane.open(d)
    assert str(err.value) == "needs a newer CPU"
    assert err.value.__cause__ is None and err.value.__suppress_context__
