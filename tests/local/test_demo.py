"""The demo avatar (examples/demo_avatar.py) rendered end to end.

The avatar is built in a temporary folder, opened with `orvane.open` and driven
through the real model host and LiteRT: its face must follow the speech (the
mouth opens on loud audio and closes in silence, while the rest of the face
stays put), and the MP4 made from it must be H.264 with the speech muxed in,
one frame per 50 ms of speech, each frame's mouth opened by that frame's own
loudness.
"""

from __future__ import annotations

import json
import math
import shutil
import subprocess
import sys
import wave

import numpy as np
import pytest

import orvane
from fixtures.real_avatars import (DEMO_ELSEWHERE, DEMO_MOUTH, dark_mouth_pixels, frames_in, load_demo,
                                   loudness_pattern, mouth_loudness_lags)

SR = 16000
SPF = 800  # samples per frame at 20 fps

D = load_demo()
MOUTH, ELSEWHERE = DEMO_MOUTH, DEMO_ELSEWHERE

# Seconds of (loudness, duration): silence, a voiced stretch, silence, ...
PATTERN = [(0.0, 1.2), (1.0, 1.6), (0.0, 1.4), (1.0, 1.4), (0.0, 1.2)]


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    return D.write_avatar(tmp_path_factory.mktemp("demo") / "demo_avatar.imx")


@pytest.fixture(scope="module")
def pattern_frames(avatar):
    pcm, spans = loudness_pattern(PATTERN)
    with orvane.open(str(avatar)) as av:
        frames = [np.array(f, copy=True) for f in av.render(pcm)]
    return pcm, spans, frames


def test_demo_avatar_is_an_ondrel2_bundle(avatar):
    from orvane._imx_engine import engine_id_for_path
    from orvane._ondrel2._model_host import _listing, _member_bytes

    assert engine_id_for_path(str(avatar)) == "ondrel2"
    assert sorted(_listing(str(avatar))) == ["canon.bin", "color.json", "combined_litert.tflite", "manifest.json"]
    _, canon = _member_bytes(str(avatar), ["canon.bin"])
    assert len(canon) == 16 * 90 * 52 * 4
    _, color = _member_bytes(str(avatar), ["color.json"])
    assert np.asarray(json.loads(bytes(color))["lut"]).shape == (3, 256)
    assert avatar.stat().st_size < 4_000_000


def test_render_gives_one_frame_per_50ms(pattern_frames):
    pcm, _, frames = pattern_frames
    assert len(frames) == math.ceil(len(pcm) // 2 / SPF)
    assert all(f.shape == (720, 416, 3) and f.dtype == np.uint8 for f in frames)


def test_mouth_opens_with_loud_speech_and_closes_in_silence(pattern_frames):
    _, spans, frames = pattern_frames
    loud, silent = frames_in(frames, spans, True), frames_in(frames, spans, False)
    assert len(loud) >= 20 and len(silent) >= 20
    opened = [dark_mouth_pixels(f) for f in loud]
    closed = [dark_mouth_pixels(f) for f in silent]
    assert min(opened) > 2 * max(closed), (opened, closed)


def test_the_mouth_changes_more_than_the_rest_of_the_face(pattern_frames):
    _, spans, frames = pattern_frames
    loud = np.mean(frames_in(frames, spans, True), axis=0)
    silent = np.mean(frames_in(frames, spans, False), axis=0)
    diff = np.abs(loud - silent).mean(axis=2)
    mouth = diff[MOUTH].mean()
    assert mouth > 10.0
    for name, region in ELSEWHERE.items():
        assert mouth > 4 * diff[region].mean(), name
    # Silence looks the same every time: the mouth comes back to its rest pose
    # (the eyes blink now and then, whatever the sound).
    quiet = frames_in(frames, spans, False)
    assert np.abs(quiet[0][MOUTH].astype(int) - quiet[-1][MOUTH].astype(int)).max() <= 2


def test_the_eyes_blink_now_and_then(pattern_frames):
    # The blink clock lives in the latent history: it only runs when every new
    # latent is fed back to the step model.
    _, _, frames = pattern_frames
    eyes = ELSEWHERE["eyes"]
    iris = [int(((f[eyes][..., 2].astype(int) - f[eyes][..., 0]) > 60).sum()) for f in frames]
    shut = [i for i, n in enumerate(iris) if n < max(iris) // 10]
    assert shut, iris
    assert len(shut) < len(frames) // 5
    assert sum(n == max(iris) for n in iris) > len(frames) // 2


def _probe(path) -> dict:
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,nb_read_frames,r_frame_rate,width,height,sample_rate",
         "-of", "json", str(path)],
        check=True, capture_output=True, text=True,
    ).stdout
    return {s["codec_type"]: s for s in json.loads(out)["streams"]}


@pytest.mark.skipif(shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None,
                    reason="needs the ffmpeg and ffprobe executables")
def test_render_to_mp4_has_h264_video_with_the_speech(avatar, tmp_path):
    speech, source = D.write_speech(tmp_path / "speech.wav", use_espeak=False)
    assert source == "synth"
    with wave.open(str(speech), "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (SR, 1, 2)
        n = w.getnframes()
    out = tmp_path / "demo.mp4"
    with orvane.open(str(avatar)) as av:
        written = av.render(str(speech), out_mp4=str(out))
    expected = math.ceil(n / SPF)
    assert written == expected
    streams = _probe(out)
    video, audio = streams["video"], streams["audio"]
    assert video["codec_name"] == "h264"
    assert (video["width"], video["height"]) == (416, 720)
    assert video["r_frame_rate"] == "20/1"
    assert int(video["nb_read_frames"]) == expected
    assert audio["codec_name"] == "aac"


@pytest.mark.parametrize("use_espeak", [False, True], ids=["synth", "espeak-ng"])
def test_the_demo_mp4_opens_the_mouth_on_each_frames_own_loudness(avatar, tmp_path, use_espeak):
    # As scripts/demo.sh makes it: `orvane render` of the avatar and its speech.
    import av

    if use_espeak and shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    D.write_speech(tmp_path / "speech.wav", use_espeak=use_espeak)
    shutil.copy(avatar, tmp_path / "demo_avatar.imx")
    subprocess.run([sys.executable, "-m", "orvane", "render", "demo_avatar.imx", "speech.wav", "-o", "demo.mp4"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=600)
    with wave.open(str(tmp_path / "speech.wav"), "rb") as w:
        pcm = w.readframes(w.getnframes())
    with av.open(str(tmp_path / "demo.mp4")) as c:
        pictures = [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]
    assert len(pictures) == math.ceil(len(pcm) // 2 / SPF)
    lags = mouth_loudness_lags(pictures, pcm)
    assert max(lags, key=lags.get) == 0, lags


@pytest.mark.parametrize("use_espeak", [False, True], ids=["synth", "espeak-ng"])
def test_demo_speech_is_16k_mono_with_pauses(tmp_path, use_espeak):
    if use_espeak and shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    path, source = D.write_speech(tmp_path / "s.wav", use_espeak=use_espeak)
    assert source == ("espeak-ng" if use_espeak else "synth")
    with wave.open(str(path), "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (SR, 1, 2)
        x = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(float) / 32768
    assert 2.0 < len(x) / SR < 20.0
    rms = np.sqrt((x[: len(x) // SPF * SPF].reshape(-1, SPF) ** 2).mean(axis=1))
    # Loud frames and silent frames both: the loudness varies, so the mouth does.
    assert (rms > 0.05).sum() >= 20 and (rms < 0.005).sum() >= 5
