"""Local rendering end to end on the two adapters: open() picks the adapter by
the avatar's engine id and the render driver runs it to completion."""
import numpy as np
import pytest

from fixtures import local_avatars as la

import orvane
import orvane._open as o


@pytest.fixture(autouse=True)
def quick_quiet(monkeypatch):
    monkeypatch.setattr(o, "_QUIET", 0.05)


@pytest.mark.parametrize("kind", ["session", "pellar1"])
def test_open_render_and_write(tmp_path, kind):
    path = la.session_avatar(tmp_path / "a") if kind == "session" else la.pellar1_avatar(tmp_path / "a")
    wav = la.write_wav(tmp_path / "speech.wav", la.tone(0.8))
    with orvane.open(path) as avatar:
        engine_type = o._SessionEngine if kind == "session" else o._FixtureEngine
        assert isinstance(avatar._engine, engine_type)
        whole = list(avatar.render(la.speech_pcm(0.8)))
        assert len(whole) == 20 and avatar._render_stats.frames == 20
        pieces = list(avatar.render([la.speech_pcm(0.4), la.tone(0.4)]))
        assert len(pieces) == 20
        from_file = list(avatar.render(wav))
        assert len(from_file) == 20 and all(f.shape == whole[0].shape for f in from_file)
        assert avatar.render(wav, out_mp4=str(tmp_path / "out.mp4")) == 20
    assert (tmp_path / "out.mp4").stat().st_size > 0


def test_a_bad_piece_stops_the_render_through_the_driver(tmp_path):
    with orvane.open(la.pellar1_avatar(tmp_path / "a")) as avatar:
        it = avatar.render([la.speech_pcm(0.4), np.zeros(3, np.int32)])
        with pytest.raises(orvane._errors.Failed, match="the render stopped"):
            list(it)
        assert len(list(avatar.render(la.speech_pcm(0.4)))) == 10  # the avatar is usable again
