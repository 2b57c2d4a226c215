"""The package's public surface as a type checker sees it: every line must
check clean under `mypy --strict` (scripts/typecheck.sh)."""
import os
from collections.abc import AsyncIterator, Generator
from pathlib import Path
from typing import Literal, assert_type

import numpy as np
from numpy.typing import NDArray

import orvane
from orvane._avatar import AsyncAvatar
from orvane._errors import AvatarError, Failed
from orvane._models import VideoFrame
from orvane._open import Avatar, RenderStats

Frames = Generator[NDArray[np.uint8], None, None]


def local(source: str | os.PathLike[str], pieces: list[bytes], samples: NDArray[np.float32]) -> None:
    assert_type(orvane.__version__, str)
    assert_type(orvane.open(Path("avatar.imx")), Avatar)
    with orvane.open(source) as avatar:
        assert_type(avatar, Avatar)
        assert_type(avatar.render("speech.wav"), Frames)
        assert_type(avatar.render(samples), Frames)
        assert_type(avatar.render(pieces), Frames)
        assert_type(avatar.render(p for p in pieces), Frames)
        assert_type(avatar.render(Path("speech.wav"), out_mp4=Path("talk.mp4")), int)
        assert_type(avatar.render(b"", out_mp4="talk.mp4"), int)
        for frame in avatar.render("speech.wav"):
            assert_type(frame, NDArray[np.uint8])
        stats = avatar._render_stats
        assert_type(stats, RenderStats | None)
        if stats is not None:
            assert_type(stats.frames, int)
            assert_type(stats.render_seconds, float)
            assert_type(stats.render_fps, float)
            frames, seconds, fps = stats
            assert_type(fps, float)
    assert_type(avatar.__exit__(None, None, None), Literal[False])


def errors() -> None:
    try:
        orvane.open("avatar.imx")
    except Failed as e:
        assert_type(e, Failed)
        assert isinstance(e, AvatarError)


async def streaming(pcm: bytes, samples: NDArray[np.int16]) -> None:
    assert_type(orvane.AsyncAvatar, type[orvane.runtime_async.AsyncOrvane])
    avatar = await AsyncAvatar.create(model_path="avatar_dir", output_size=None)
    assert_type(avatar, AsyncAvatar)
    await avatar.push_audio(pcm, sample_rate=24000, last_chunk=False)
    await avatar.push_audio(samples, 16000)
    await avatar.flush()
    assert_type(avatar.run(), AsyncIterator[VideoFrame])
    async for frame in avatar.run():
        assert_type(frame, VideoFrame)
        break
    assert_type(avatar.fps, int)
    assert_type(avatar.frame_width, int | None)
    assert_type(avatar.sample_rate, int)
    assert_type(avatar.transaction_id, str)
    avatar.sync_to(lambda: 0.0)
    avatar.sync_to(None)
    avatar.interrupt()
    avatar.cleanup()
    await avatar.stop()
    await avatar.shutdown()
