"""Ondrel2Engine: renders through a real model host process."""

from __future__ import annotations

import gc
import json
import math
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from fixtures.host_bundles import flush, header, host_bundle, parse_output
from orvane._ondrel2 import Ondrel2Engine
from orvane._ondrel2 import engine as engine_mod
from orvane._ondrel2.hostcmd import host_command


def pcm16(n: int, start: int = 0) -> bytes:
    t = np.arange(start, start + n) / 16000.0
    return (np.sin(2 * np.pi * 180.0 * t) * 8000).astype("<i2").tobytes()


def gone(pid: int, timeout: float = 10.0) -> bool:
    # Reaped: no zombie left behind either.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return True
        if state == "Z":
            return False
        time.sleep(0.05)
    return False


def dead(pid: int, timeout: float = 10.0) -> bool:
    # Ended with every thread, so its pipes are closed; left for its parent
    # (the engine) to reap.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            return True
        time.sleep(0.02)
    return False


def host_images(bundle, pcm: bytes) -> dict[int, bytes]:
    """The model host's own records for `pcm` (int16 bytes), fed as one block
    and flushed: index -> RGB bytes."""
    x = np.frombuffer(pcm, "<i2").astype(np.float32) * np.float32(1 / 32768)
    out = subprocess.run(host_command(bundle, threads=2), input=header(x.size) + x.astype("<f4").tobytes() + flush(),
                         capture_output=True, check=True, timeout=120).stdout
    return {i: img for i, img in parse_output(out)[1] if i != -1}


def finishes(fn, timeout: float = 60.0):
    """fn()'s result (or its exception); fails instead of hanging when fn waits forever."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # handed to the test's thread
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), f"still waiting after {timeout} s"
    if "error" in box:
        raise box["error"]
    return box["value"]


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return host_bundle(tmp_path_factory.mktemp("e"), "combined")


@pytest.fixture(scope="module")
def avatar_dir(tmp_path_factory):
    manifest = ("manifest.json", json.dumps({"engine": "ondrel2"}).encode())
    return host_bundle(tmp_path_factory.mktemp("a"), "combined", extra=[manifest])


@pytest.fixture()
def engine(bundle):
    e = Ondrel2Engine(bundle, threads=2)
    yield e
    e.close()


@pytest.mark.parametrize(
    "pieces",
    [
        pytest.param([pcm16(44_000)], id="whole-clip"),
        # Odd byte counts split samples across pieces.
        pytest.param(lambda b: [b[:1001], b[1001:30_001], b[30_001:]], id="odd-pieces"),
        pytest.param([pcm16(800 * 7 + 1)], id="shorter-than-a-chunk"),
    ],
)
def test_frame_count_covers_the_speech(engine, pieces):
    if callable(pieces):
        pieces = pieces(pcm16(44_000))
    samples = sum(len(p) for p in pieces) // 2
    frames = list(engine.frames(iter(pieces)))
    assert len(frames) == math.ceil(samples / 800)
    assert engine.frames_per_second == 20
    f = frames[0]
    assert (f.shape, f.dtype) == ((720, 416, 3), np.uint8)
    assert np.array_equal(frames[0], frames[1])  # the stream's first image twice
    assert engine.ready["sample_rate"] == 16000


@pytest.mark.parametrize(
    "samples, pieces",
    [
        (1, 1),  # a single tick, before any image of its own
        (800 * 4 + 1, 1),  # the first image's four ticks, then frame 4
        (800 * 7 + 1, 1),  # shorter than a chunk: all from the flush
        (44_000, 1),  # two chunks as the audio arrives, the rest from the flush
        (44_000, 7),  # the same in pieces: records come while the audio does
        (70_001, 1),  # three steady chunks and a partial tick
    ],
)
def test_each_tick_shows_the_hosts_image_of_its_own_frame(engine, bundle, samples, pieces):
    # The host makes frame f's image from samples [800 f, 800 f + 800) and
    # writes it as record f + 1 (frame 3's image twice, as records 3 and 4);
    # frames 0 to 2 have none and show frame 3's. Tick k must show frame k's.
    clip = pcm16(samples)
    step = -(-len(clip) // pieces) // 2 * 2
    frames = list(engine.frames(iter([clip[i : i + step] for i in range(0, len(clip), step)])))
    host = host_images(bundle, clip)
    assert len(frames) == math.ceil(samples / 800)
    for k, f in enumerate(frames):
        assert f.tobytes() == host[max(k, 3) + (k >= 4)], f"tick {k}"
    # Ticks sharing an image get arrays of their own.
    assert len({id(f) for f in frames}) == len(frames)
    if len(frames) > 1:
        frames[0][:] = 0
        assert frames[1].any()


def test_interrupt_then_render_again_gives_the_same_frames(engine):
    clip = pcm16(60_000)
    first = list(engine.frames([clip]))
    render = engine.frames(iter([clip[i : i + 3200] for i in range(0, len(clip), 3200)]))
    for _ in range(5):
        next(render)
    engine.interrupt()
    render.close()
    engine.interrupt()  # nothing active: harmless
    again = list(engine.frames([clip]))
    assert len(again) == len(first) == 75
    assert all(np.array_equal(a, b) for a, b in zip(first, again))


@pytest.mark.parametrize("before", [0, 30_000], ids=["first-piece", "after-one-piece"])
@pytest.mark.parametrize(
    "error",
    [
        ValueError("unreadable piece"),
        # OSErrors of the caller's own pieces are not a broken pipe to the host.
        ConnectionResetError(104, "Connection reset by peer"),
        FileNotFoundError(2, "no audio at /nonexistent/missing.wav"),
    ],
    ids=lambda e: type(e).__name__,
)
def test_audio_error_is_raised_and_the_engine_stays_usable(engine, error, before):
    def pieces():
        if before:
            yield pcm16(before)
        raise error

    with pytest.raises(type(error)) as got:
        finishes(lambda: list(engine.frames(pieces())))
    assert got.value is error
    assert engine.stop_reason == "audio input failed"
    assert len(finishes(lambda: list(engine.frames([pcm16(16_000)])))) == 20


def test_a_missing_file_among_the_pieces_fails_the_render(avatar_dir, tmp_path):
    import orvane
    from orvane._errors import Failed

    with orvane.open(str(avatar_dir)) as avatar:
        with pytest.raises(Failed, match="^the render stopped$") as failed:
            finishes(lambda: list(avatar.render([pcm16(16_000), str(tmp_path / "missing.wav")])))
        assert isinstance(failed.value.detail, FileNotFoundError)
        assert len(finishes(lambda: list(avatar.render(pcm16(16_000))))) == 20


def test_a_host_that_stops_answering_is_ended(bundle, monkeypatch):
    from orvane._errors import Failed
    from orvane._session import EngineFailed

    monkeypatch.setattr(engine_mod, "_REPLY_TIMEOUT", 1.0, raising=False)
    e = Ondrel2Engine(bundle, threads=2)
    try:
        pid = e.pid
        os.kill(pid, signal.SIGSTOP)  # before it got the render's first request
        with pytest.raises(EngineFailed, match="stopped answering") as failed:
            finishes(lambda: list(e.frames([pcm16(44_000)])), 30)
        assert "exit status -9" in failed.value.detail
        assert gone(pid)
        # The driver passes errors of frames() itself on unmapped: a public one.
        with pytest.raises(Failed, match="^the ondrel2 model host is not running") as failed:
            e.frames([pcm16(800)])
        assert "stopped answering" in failed.value.detail
    finally:
        e.close()


def test_a_render_whose_host_stops_answering_fails(avatar_dir, monkeypatch):
    import orvane
    from orvane._errors import Failed

    monkeypatch.setattr(engine_mod, "_REPLY_TIMEOUT", 1.0, raising=False)
    with orvane.open(str(avatar_dir)) as avatar:
        pid = avatar._engine.pid
        # 100 frames cannot all wait in the pipe: the host is mid-chunk when stopped.
        render = avatar.render(pcm16(80_000))
        next(render)
        os.kill(pid, signal.SIGSTOP)
        with pytest.raises(Failed, match="stopped answering"):
            finishes(lambda: list(render), 30)
        assert gone(pid)


@pytest.mark.parametrize("how", ["stalls", "dies"])
def test_renders_after_the_host_is_gone_fail_with_a_public_error(avatar_dir, monkeypatch, how):
    import orvane
    from orvane._errors import Failed

    monkeypatch.setattr(engine_mod, "_REPLY_TIMEOUT", 1.0, raising=False)
    with orvane.open(str(avatar_dir)) as avatar:
        assert len(finishes(lambda: list(avatar.render(pcm16(16_000))))) == 20
        pid = avatar._engine.pid
        if how == "stalls":
            render = avatar.render(pcm16(80_000))
            next(render)
            os.kill(pid, signal.SIGSTOP)
            with pytest.raises(Failed, match="stopped answering"):
                finishes(lambda: list(render), 30)
        else:
            os.kill(pid, signal.SIGKILL)
            assert dead(pid)
        # Every later render of the same avatar: the package's public error.
        for _ in range(2):
            with pytest.raises(Failed, match="^the ondrel2 model host is not running$") as e:
                finishes(lambda: list(avatar.render(pcm16(16_000))), 30)
            assert e.value.__cause__ is None and e.value.detail
    assert gone(pid)


def test_waiting_for_the_callers_audio_is_not_silence(engine, monkeypatch):
    monkeypatch.setattr(engine_mod, "_REPLY_TIMEOUT", 1.0)

    def slow():
        yield pcm16(30_000)  # the first chunk's frames come, then the host idles
        time.sleep(2.5)
        yield pcm16(14_000, 30_000)

    assert len(finishes(lambda: list(engine.frames(slow())))) == 55


def test_close_and_collection_reap_the_host(bundle):
    from orvane._errors import Failed

    e = Ondrel2Engine(bundle, threads=2)
    pid = e.pid
    render = e.frames([pcm16(44_000)])
    next(render)  # mid-render, the host still writing records
    e.close()
    e.close()
    assert gone(pid)
    with pytest.raises(Failed, match="^the ondrel2 engine is closed$"):
        e.frames([pcm16(800)])

    e = Ondrel2Engine(bundle, threads=2)
    pid = e.pid
    del e
    gc.collect()
    assert gone(pid)


def test_host_that_fails_to_start_raises_with_its_log(tmp_path):
    from orvane._errors import InvalidAvatar
    from orvane._session import EngineFailed

    with pytest.raises(InvalidAvatar) as refused:
        Ondrel2Engine(tmp_path)  # no canonical latent: the host refuses the bundle
    assert "exit status 3" in refused.value.detail and "FATAL: " in refused.value.detail

    lacking = host_bundle(tmp_path, "combined", omit=("step",))
    with pytest.raises(EngineFailed) as failed:
        Ondrel2Engine(lacking)
    assert "LiteRT chain missing signature(s)" in failed.value.detail


def test_open_renders_an_ondrel2_avatar_through_the_host(avatar_dir):
    import orvane

    with orvane.open(str(avatar_dir)) as avatar:
        engine = avatar._engine
        assert isinstance(engine, Ondrel2Engine)
        frames = list(avatar.render(pcm16(32_000)))
        assert len(frames) == 40 and avatar._render_stats.frames == 40
        # Stopped early: the driver interrupts, and the next render is whole.
        it = avatar.render([pcm16(16_000), pcm16(16_000, 16_000), pcm16(16_000, 32_000)])
        next(it)
        it.close()
        assert len(list(avatar.render(pcm16(16_000)))) == 20
        pid = engine.pid
    assert gone(pid)
