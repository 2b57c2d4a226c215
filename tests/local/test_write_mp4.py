"""MP4 writing of the command-line module: H.264 at the engine's frame rate,
with the speech when the audio is a file, and the `render` command."""
import json
import os
import shutil
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from fixtures import local_avatars as la

import orvane._open as o
from orvane import __main__ as cli
from orvane import _mp4, _session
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


def read_back(path):
    """What PyAV reads from the file: video codec, size, pixel format, rate and
    decoded frame count; audio codec, rate and channels (None without audio)."""
    import av

    with av.open(str(path)) as c:
        v = c.streams.video[0]
        video = {"codec": v.codec_context.name, "size": (v.width, v.height), "pix_fmt": v.codec_context.pix_fmt,
                 "fps": v.average_rate, "frames": sum(1 for _ in c.decode(v))}
        a = c.streams.audio[0] if c.streams.audio else None
        audio = None if a is None else {"codec": a.codec_context.name, "rate": a.rate,
                                        "channels": a.codec_context.channels}
    return video, audio


@pytest.fixture
def no_ffmpeg(monkeypatch, tmp_path):
    """PATH holds one empty folder: no ffmpeg program for the audio decoder,
    for the writers, or for a child process."""
    bare = tmp_path / "bare-path"
    bare.mkdir()
    monkeypatch.setenv("PATH", str(bare))
    assert shutil.which("ffmpeg") is None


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


def test_speech_file_renders_to_mp4_without_the_ffmpeg_program(tmp_path, no_ffmpeg):
    wav = la.write_wav(tmp_path / "speech.wav", la.tone(1.0))
    avatar = Avatar(o._SessionEngine(la.session_avatar(tmp_path / "s", width=33, height=21)), "pellar2-light")
    out = tmp_path / "out.mp4"
    n = cli._write(avatar, wav, str(out))
    assert n == 25
    video, audio = read_back(out)
    assert video == {"codec": "h264", "size": (34, 22), "pix_fmt": "yuv420p",
                     "fps": Fraction(_session.FPS), "frames": n}
    assert audio == {"codec": "aac", "rate": 16000, "channels": 1}


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs the ffmpeg program")
@pytest.mark.parametrize("writer", [_mp4.PyAvMp4, _mp4.FfmpegMp4], ids=["pyav", "ffmpeg"])
@pytest.mark.parametrize(
    "size, fps, rate, channels, aac_rate",
    [((33, 21), 25, 44100, 2, 44100), ((16, 8), "29.97", 16000, 1, 16000), ((16, 8), 12.5, None, None, None),
     ((16, 8), 20, 11000, 1, 11025), ((16, 8), 20, 192000, 2, 96000)],
    ids=["odd-stereo-44k", "ntsc-rate-mono", "no-audio", "rate-not-aac", "rate-above-aac"],
)
def test_writers_make_the_same_kind_of_file(tmp_path, writer, size, fps, rate, channels, aac_rate):
    # Both writers: even sides (black padding), the exact frame rate, every
    # frame, and the speech at its own rate (the nearest AAC has) and
    # channel count.
    speech = None if rate is None else la.write_wav(tmp_path / "s.wav", la.tone(0.5, rate=rate), rate, channels)
    w, h = size
    frames = [np.full((h, w, 3), 40 * i, np.uint8) for i in range(6)]
    out = str(tmp_path / "o.mp4")
    wr = writer(out, w, h, fps, speech)
    assert all(wr.write(f, i) for i, f in enumerate(frames))
    wr.finish()
    video, audio = read_back(out)
    assert video == {"codec": "h264", "size": (w + w % 2, h + h % 2), "pix_fmt": "yuv420p",
                     "fps": Fraction(str(fps)), "frames": 6}
    assert audio == (None if rate is None else {"codec": "aac", "rate": aac_rate, "channels": channels})
    import av

    with av.open(out) as c:
        last = list(c.decode(video=0))[-1].to_ndarray(format="rgb24").astype(int)
    # The picture and the padding, clear of the one pixel where encoding
    # blends them.
    assert abs(last[: h - 1, : w - 1] - 200).max() <= 3
    assert last[:, w:].max(initial=0) <= 40 and last[h:, :].max(initial=0) <= 40


def test_without_any_h264_encoder_the_error_says_what_to_install(tmp_path, monkeypatch, no_ffmpeg):
    import av

    monkeypatch.setattr(av, "codecs_available", av.codecs_available - {"libx264"})
    out = tmp_path / "out.mp4"
    with pytest.raises(Failed, match="install PyAV's wheel from PyPI .* or the ffmpeg program") as e:
        cli._write(Avatar(o._FixtureEngine(la.pellar1_avatar(tmp_path / "p1")), "pellar1"), la.speech_pcm(0.5), out)
    assert "without libx264" in str(e.value.detail)
    assert not out.exists()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs the ffmpeg program")
def test_a_pyav_without_libx264_falls_back_to_the_program(monkeypatch):
    import av

    assert _mp4.writer_class() is _mp4.PyAvMp4
    monkeypatch.setattr(av, "codecs_available", av.codecs_available - {"libx264"})
    assert _mp4.writer_class() is _mp4.FfmpegMp4


def test_an_unwritable_place_is_failed_and_leaves_nothing(tmp_path):
    out = tmp_path / "no-such-dir" / "out.mp4"
    with pytest.raises(Failed, match="could not write that video"):
        cli._write(Avatar(o._FixtureEngine(la.pellar1_avatar(tmp_path / "p1")), "pellar1"), la.speech_pcm(0.5), out)
    assert not out.parent.exists()
