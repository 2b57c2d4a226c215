"""The demo avatar (examples/demo_avatar.py) rendered end to end.

The avatar is built in a temporary folder, opened with `orvane.open` and driven
through the real model host and LiteRT: its face must follow the speech (the
mouth opens on loud audio and closes in silence, while the rest of the face
stays put), and the MP4 made from it must be H.264 with the speech muxed in,
one frame per 50 ms of speech.
"""

from __future__ import annotations

import importlib.util
import json
import math
import shutil
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

import orvane

ROOT = Path(__file__).resolve().parents[2]
SR = 16000
SPF = 800  # samples per frame at 20 fps


def _load_demo():
    spec = importlib.util.spec_from_file_location("demo_avatar", ROOT / "examples" / "demo_avatar.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


D = _load_demo()

# Regions of the 720 x 416 frame (rows, columns): the mouth, and parts of the
# face of the same size away from it.
MOUTH = (slice(395, 460), slice(160, 256))
ELSEWHERE = {
    "eyes": (slice(296, 361), slice(112, 208)),
    "forehead": (slice(200, 265), slice(160, 256)),
    "cheek": (slice(350, 415), slice(260, 356)),
}

# Seconds of (loudness, duration): silence, a voiced stretch, silence, ...
PATTERN = [(0.0, 1.2), (1.0, 1.6), (0.0, 1.4), (1.0, 1.4), (0.0, 1.2)]


def _voiced(seconds: float) -> np.ndarray:
    t = np.arange(int(seconds * SR)) / SR
    phase = 2 * np.pi * 120.0 * t
    buzz = sum(np.sin(k * phase) / k for k in range(1, 10))
    return 0.35 * buzz / np.abs(buzz).max()


def _pattern_pcm() -> tuple[bytes, list[tuple[float, float, float]]]:
    parts, spans, at = [], [], 0.0
    for loud, secs in PATTERN:
        parts.append(_voiced(secs) * loud if loud else np.zeros(int(secs * SR)))
        spans.append((at, at + secs, loud))
        at += secs
    x = np.concatenate(parts)
    return (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes(), spans


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    return D.write_avatar(tmp_path_factory.mktemp("demo") / "demo_avatar.imx")


@pytest.fixture(scope="module")
def pattern_frames(avatar):
    pcm, spans = _pattern_pcm()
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


def _frames_in(frames, spans, loud):
    """Frames well inside the spans of the given loudness (clear of the edges,
    where the picture is still on its way between poses)."""
    out = []
    for t0, t1, level in spans:
        if (level > 0) != loud:
            continue
        lo, hi = math.ceil((t0 + 0.45) * 20), math.floor((t1 - 0.45) * 20)
        out += [frames[i] for i in range(lo, min(hi, len(frames)))]
    return out


def _dark_mouth_pixels(frame) -> int:
    # The open mouth's inside is a dark red that no other part of the face has.
    m = frame[MOUTH].astype(int)
    return int(((m[..., 0] < 140) & (m[..., 1] < 60) & (m[..., 2] < 70)).sum())


def test_mouth_opens_with_loud_speech_and_closes_in_silence(pattern_frames):
    _, spans, frames = pattern_frames
    loud, silent = _frames_in(frames, spans, True), _frames_in(frames, spans, False)
    assert len(loud) >= 20 and len(silent) >= 20
    opened = [_dark_mouth_pixels(f) for f in loud]
    closed = [_dark_mouth_pixels(f) for f in silent]
    assert min(opened) > 2 * max(closed), (opened, closed)


def test_the_mouth_changes_more_than_the_rest_of_the_face(pattern_frames):
    _, spans, frames = pattern_frames
    loud = np.mean(_frames_in(frames, spans, True), axis=0)
    silent = np.mean(_frames_in(frames, spans, False), axis=0)
    diff = np.abs(loud - silent).mean(axis=2)
    mouth = diff[MOUTH].mean()
    assert mouth > 10.0
    for name, region in ELSEWHERE.items():
        assert mouth > 4 * diff[region].mean(), name
    # Silence looks the same every time: the mouth comes back to its rest pose
    # (the eyes blink now and then, whatever the sound).
    quiet = _frames_in(frames, spans, False)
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
