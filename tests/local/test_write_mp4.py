"""MP4 writing of the command-line module: H.264 at the engine's frame rate,
with the speech when the audio is a file, and the `render` command."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from fixtures import local_avatars as la

import orvane._open as o
from orvane import __main__ as cli
from orvane import _session
from orvane._errors import Failed


class Avatar:
    """Stands in for an opened avatar: an engine and the render it drives."""

    def __init__(self, engine, engine_id):
        self._engine = engine
        self._engine_id = engine_id
        self.closed = False

    def render(self, audio):
        return iter(self._engine.frames(o._chunks(audio)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed = True
        return False


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", str(path)],
        check=True, capture_output=True, text=True,
    ).stdout
    return {s["codec_type"]: s for s in json.loads(out)["streams"]}


@pytest.fixture(autouse=True)
def quick_quiet(monkeypatch):
    monkeypatch.setattr(o, "_QUIET", 0.05)


def test_session_render_with_speech_file(tmp_path):
    wav = la.write_wav(tmp_path / "speech.wav", la.tone(1.0))
    avatar = Avatar(o._SessionEngine(la.session_avatar(tmp_path / "s", width=33, height=21)), "pellar2-light")
    out = tmp_path / "out.mp4"
    n = cli._write(avatar, wav, str(out))
    assert n == 25
    streams = probe(out)
    v = streams["video"]
    assert v["codec_name"] == "h264" and int(v["nb_read_frames"]) == n
    assert (v["width"], v["height"]) == (34, 22)  # odd sides padded for yuv420p
    assert v["r_frame_rate"] == "%d/1" % _session.FPS
    assert streams["audio"]["codec_name"] == "aac"


@pytest.mark.parametrize(
    "engine_id, fps, expected",
    [("ondrel2", 30, "20/1"), ("pellar1", 30, "30/1"), ("pellar1", None, "%d/1" % _session.FPS)],
)
def test_frame_rate_and_bytes_audio(tmp_path, engine_id, fps, expected):
    eng = o._FixtureEngine(la.pellar1_avatar(tmp_path / "p1", width=8, height=6))
    if fps is not None:
        eng = _WithRate(eng, fps)
    out = tmp_path / "out.mp4"
    n = cli._write(Avatar(eng, engine_id), la.speech_pcm(0.5), out)
    streams = probe(out)
    assert n == 13 and int(streams["video"]["nb_read_frames"]) == n
    assert streams["video"]["r_frame_rate"] == expected
    assert "audio" not in streams  # bytes carry no file to mux


class _WithRate:
    def __init__(self, engine, fps):
        self._e = engine
        self.frames_per_second = fps

    def frames(self, chunks):
        return self._e.frames(chunks)


def test_a_failing_render_leaves_no_file(tmp_path):
    class Broken:
        def frames(self, chunks):
            yield np.zeros((4, 4, 3), np.uint8)
            raise RuntimeError("engine died")

    out = tmp_path / "out.mp4"
    with pytest.raises(RuntimeError, match="engine died"):
        cli._write(Avatar(Broken(), "pellar1"), b"", out)
    assert not out.exists()


def test_no_frames_writes_nothing(tmp_path):
    class Empty:
        def frames(self, chunks):
            return iter(())

    out = tmp_path / "out.mp4"
    with pytest.raises(Failed):
        cli._write(Avatar(Empty(), "pellar1"), b"", out)
    assert not out.exists()


def test_render_command(tmp_path):
    avatar_dir = la.session_avatar(tmp_path / "s")
    wav = la.write_wav(tmp_path / "-speech.wav", la.tone(0.4))  # a name that looks like an option
    out = tmp_path / "video.mp4"
    env = dict(os.environ, ORVANE_RENDER_QUIET="0.05",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-m", "orvane", "render", avatar_dir, wav, "-o", str(out)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert str(out) in done.stdout and "10 frames" in done.stdout
    streams = probe(out)
    assert streams["video"]["codec_name"] == "h264" and "audio" in streams


def test_render_command_reports_a_missing_avatar(tmp_path, capsys):
    assert cli.main(["render", str(tmp_path / "nothing"), "x.wav", "-o", str(tmp_path / "o.mp4")]) == 1
    assert "no avatar at" in capsys.readouterr().err
