"""Real avatars streamed end to end through AsyncAvatar: the demo avatar's
LiteRT models through the playout clock, and a unified avatar through the
unified renderer. Speech goes in as a voice agent pushes it (20 ms pieces);
each utterance must come out as one frame per tick, carrying the speech back
sample for sample, with pictures that follow it."""
import asyncio
import math

import numpy as np
import pytest

from fixtures.real_avatars import (dark_mouth_pixels, frames_in, load_demo, loudness_pattern, mouth_loudness_lags,
                                   unified_avatar)
from fixtures.streaming import tick_audio_reference

from orvane._avatar import AsyncAvatar
from orvane._exceptions import ModelLoadError

PIECE_S = 0.02


async def push_pieces(avatar, pcm, rate=16000):
    """`pcm` (int16 bytes) in 20 ms pieces, the last one ending the utterance."""
    step = int(rate * PIECE_S) * 2
    for i in range(0, len(pcm), step):
        await avatar.push_audio(pcm[i : i + step], rate, last_chunk=i + step >= len(pcm))


async def one_utterance(avatar, pcm, timeout=60.0):
    """Everything `run()` gives for one utterance pushed in pieces, up to the
    frame or marker that ends it, and the frames of the utterance itself."""
    items = []

    async def consume():
        async for f in avatar.run():
            items.append(f)
            if f.end_of_speech:
                return

    consumer = asyncio.create_task(consume())
    await push_pieces(avatar, pcm)
    await asyncio.wait_for(consumer, timeout)
    data = [f for f in items if f.source_message_id is not None and f.bgr_image is not None]
    return items, data


def check_one_frame_per_tick(data, pcm, spt):
    samples = np.frombuffer(pcm, "<i2")
    ticks = math.ceil(samples.size / spt)
    assert [f.frame_index for f in data] == list(range(ticks))
    assert len({f.source_message_id for f in data}) == 1
    got = np.concatenate([f.audio_chunk.data for f in data]).astype(np.int64)
    want = np.concatenate([tick_audio_reference(samples, t, spt) for t in range(ticks)]).astype(np.int64)
    assert all(f.audio_chunk.sample_rate == 16000 and f.audio_chunk.data.size == spt for f in data)
    assert np.array_equal(got, want)


@pytest.fixture(scope="module")
def demo_avatar(tmp_path_factory):
    return str(load_demo().write_avatar(tmp_path_factory.mktemp("demo") / "demo_avatar.imx"))


# Silence, a voiced stretch, silence, a voiced stretch: long enough for the
# host's first chunk, a steady chunk and the flush of the utterance's end.
PATTERN = [(0.0, 0.9), (1.0, 1.3), (0.0, 1.2), (1.0, 1.0)]


def test_the_demo_avatar_streams_through_the_playout_clock(demo_avatar):
    pcm, spans = loudness_pattern(PATTERN)

    async def go():
        a = await AsyncAvatar.create(model_path=demo_avatar, output_size=None)
        props = (a.fps, a.samples_per_tick)
        first = a.get_first_frame()
        items, data = await one_utterance(a, pcm)
        await a.shutdown()
        return props, first, items, data

    props, first, items, data = asyncio.run(go())
    assert props == (20, 800)
    check_one_frame_per_tick(data, pcm, 800)
    # A version-2 engine closes the utterance with a marker.
    assert items[-1].bgr_image is None and items[-1].end_of_speech
    assert items[-1].frame_index == len(data)
    assert all(f.bgr_image.shape == (720, 416, 3) and f.bgr_image.dtype == np.uint8 for f in data)
    # The avatar's own resting picture, not a blank one, before any speech.
    assert first.shape == (720, 416, 3) and first.any()
    # The mouth opens with the speech and closes in the pauses.
    rgb = [f.bgr_image[..., ::-1] for f in data]
    loud = [dark_mouth_pixels(p) for p in frames_in(rgb, spans, True, margin=0.3)]
    quiet = [dark_mouth_pixels(p) for p in frames_in(rgb, spans, False, margin=0.3)]
    assert len(loud) >= 10 and len(quiet) >= 10
    assert min(loud) > 2 * max(quiet), (loud, quiet)


def test_the_demo_avatar_streams_each_ticks_own_picture(demo_avatar):
    # Speech whose loudness changes from frame to frame: the mouth of each
    # tick must follow that tick's own loudness, and the stream must show on
    # every tick the picture that local render shows there.
    import orvane

    speech = load_demo().synth_speech(5.0)
    pcm = (np.clip(speech, -1, 1) * 32767).astype("<i2").tobytes()

    async def go():
        a = await AsyncAvatar.create(model_path=demo_avatar, output_size=None)
        _, data = await one_utterance(a, pcm)
        await a.shutdown()
        return data

    data = asyncio.run(go())
    check_one_frame_per_tick(data, pcm, 800)
    streamed = [f.bgr_image[..., ::-1] for f in data]
    lags = mouth_loudness_lags(streamed, pcm)
    assert max(lags, key=lags.get) == 0, lags
    with orvane.open(demo_avatar) as avatar:
        rendered = list(avatar.render(pcm))
    assert len(rendered) == len(streamed)
    # The same models in another process, on another thread count: rounding
    # may differ by a level or two, a picture of another frame by far more.
    off = [int(np.abs(a.astype(np.int16) - b).max()) for a, b in zip(rendered, streamed)]
    assert max(off) <= 8, [k for k, d in enumerate(off) if d > 8]


@pytest.fixture(scope="module")
def unified_dir(tmp_path_factory):
    return unified_avatar(tmp_path_factory.mktemp("unified") / "av")


def test_a_unified_avatar_streams_at_its_own_size(unified_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(tmp_path / "cache"))
    pcm, spans = loudness_pattern([(1.0, 0.7), (0.0, 0.6)])

    async def go():
        a = await AsyncAvatar.create(model_path=unified_dir, output_size=None)
        props = (a.fps, a.samples_per_tick, a.frame_width, a.frame_height)
        first = a.get_first_frame()
        items, data = await one_utterance(a, pcm)
        await a.shutdown()
        return props, first, items, data

    props, first, items, data = asyncio.run(go())
    assert props == (25, 640, 512, 512)
    check_one_frame_per_tick(data, pcm, 640)
    assert items[-1].bgr_image is None and items[-1].end_of_speech
    assert all(f.bgr_image.shape == (512, 512, 3) for f in data)
    assert first.shape == (512, 512, 3) and first.any()
    # The pictures follow the speech: not one picture throughout.
    assert len({f.bgr_image.tobytes() for f in data}) > len(data) // 2


def test_an_avatar_that_cannot_stream_is_refused_at_create(tmp_path):
    (tmp_path / "manifest.json").write_text('{"engine": "pellar2-golden"}')

    async def go():
        await AsyncAvatar.create(model_path=str(tmp_path))

    with pytest.raises(ModelLoadError, match=r"'pellar2-golden' avatar .*this runtime streams \"ondrel2\" bundles"):
        asyncio.run(go())
