"""Frame production end to end: utterances in, one frame per tick out, on the
first-generation runtime at its own size, resized, and as a version-2 engine."""
import asyncio
import logging

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.streaming import frames_until_closed, next_item, pcm, tick_audio_reference

from orvane import _core
from orvane._avatar import AsyncAvatar, _STREAM_END
from orvane._models import AudioChunk, VideoControl, VideoFrame

SPT = 640


def arun(coro):
    return asyncio.run(coro)


def model_dir(tmp_path, engine=None, **kw):
    return la.pellar1_avatar(tmp_path / "m", samples_per_tick=SPT, engine=engine, **kw)


async def open_avatar(path, output_size=(10, 4), **kw):
    return await AsyncAvatar.create(model_path=path, output_size=output_size, **kw)


def assert_utterance(frames, samples, message_id, size_hw, flagged=True):
    """Frames 0..n-1 with the ticks' audio; closed by the last frame or by a marker."""
    data = [f for f in frames if f.bgr_image is not None]
    n = -(-len(samples) // SPT)
    assert [f.frame_index for f in data] == list(range(n))
    for i, f in enumerate(data):
        assert f.bgr_image.shape == size_hw + (3,) and f.bgr_image.dtype == np.uint8
        assert f.audio_chunk.sample_rate == 16000 and f.audio_chunk.data.dtype == np.int16
        np.testing.assert_array_equal(f.audio_chunk.data, tick_audio_reference(samples, i, SPT))
        assert f.source_message_id == message_id
        last = flagged and i == n - 1
        assert f.end_of_speech is last and f.audio_chunk.last_chunk is last
    if flagged:
        assert len(frames) == n
    else:
        marker = frames[-1]
        assert marker.bgr_image is None and marker.audio_chunk is None and marker.end_of_speech
        assert marker.frame_index == n and marker.source_message_id == message_id


@pytest.mark.parametrize(
    "engine, output_size, flagged",
    [
        (None, (10, 4), True),  # resized: composed at the output size, 3 pad ticks
        (None, None, True),  # native size: pushed and pulled on the engine worker
        ("pellar2-light", None, False),  # version 2: drained, then a marker
        ("pellar2-light", (10, 4), False),  # version 2 resized: drained too, every frame at the output size
    ],
)
def test_utterances_become_one_frame_per_tick(tmp_path, engine, output_size, flagged):
    path = model_dir(tmp_path, engine=engine)
    first, second = pcm(SPT * 9 + 100, seed=1), pcm(SPT * 4, seed=2)

    async def main():
        av = await open_avatar(path, output_size=output_size)
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=first[:3000], sample_rate=16000), message_id="a"))
        await av.push(VideoControl(audio=AudioChunk(data=first[3000:], sample_rate=16000, last_chunk=True)))
        u1 = await frames_until_closed(it)
        await av.push(VideoControl(audio=AudioChunk(data=second, sample_rate=16000, last_chunk=True), message_id="b"))
        u2 = await frames_until_closed(it)
        await av.shutdown()
        return u1, u2

    u1, u2 = arun(main())
    size_hw = (6, 8) if output_size is None else (4, 10)
    assert_utterance(u1, first, "a", size_hw, flagged)
    assert_utterance(u2, second, "b", size_hw, flagged)


def test_native_stream_sends_idle_frames_between_utterances(tmp_path):
    path = model_dir(tmp_path)

    async def main():
        av = await open_avatar(path, output_size=None)
        it = av.run()
        idle = [await next_item(it) for _ in range(3)]
        source = av._runtime.get_source_frame(-1)
        await av.shutdown()
        return idle, source

    idle, source = arun(main())
    for f in idle:
        np.testing.assert_array_equal(f.bgr_image, source)
        np.testing.assert_array_equal(f.audio_chunk.data, np.zeros(SPT, np.int16))
        assert f.audio_chunk.sample_rate == 16000 and f.audio_chunk.last_chunk is False
        assert not f.end_of_speech


@pytest.mark.parametrize("resting", ["none", "raises"])
def test_no_idle_frame_without_a_resting_picture(tmp_path, monkeypatch, resting):
    def get_source_frame(self, cluster=-1):
        if resting == "raises":
            raise RuntimeError("no picture")
        return None

    monkeypatch.setattr(_core.Runtime, "get_source_frame", get_source_frame)
    path = model_dir(tmp_path)

    async def main():
        av = await open_avatar(path, output_size=None)
        it = av.run()
        await asyncio.sleep(0.2)  # several frame periods of waiting
        assert av._out_queue.empty()
        await av.flush()
        marker = await next_item(it)
        await av.shutdown()
        return marker

    marker = arun(main())
    assert marker.end_of_speech and marker.frame_index == 0 and marker.source_message_id is None


def test_resized_stream_sends_no_idle_frames(tmp_path):
    path = model_dir(tmp_path)

    async def main():
        av = await open_avatar(path)
        av.run().__aiter__()
        await av._ensure_running()
        await asyncio.sleep(0.15)
        empty = av._out_queue.empty()
        await av.shutdown()
        return empty

    assert arun(main())


@pytest.mark.parametrize("rate", [24000, 24000.0])  # a whole rate given as a float renders the same
def test_other_rates_are_resampled_and_requantized(tmp_path, rate):
    path = model_dir(tmp_path)
    samples = pcm(24000 // 2, seed=3)  # half a second at 24 kHz

    async def main():
        av = await open_avatar(path)
        it = av.run()
        await av.push_audio(samples.tobytes(), rate)
        frames = await frames_until_closed(it)
        await av.shutdown()
        return frames

    frames = arun(main())
    from orvane._avatar import _resample_linear

    f32 = samples.astype(np.float32) / np.float32(32767)
    at16 = (_resample_linear(f32, 24000, 16000) * np.float32(32767)).astype(np.int16)
    assert len(at16) == 8000
    assert_utterance(frames, at16, frames[0].source_message_id, (4, 10), True)


@pytest.mark.parametrize(
    "engine, output_size",
    [(None, (10, 4)), (None, None), ("pellar2-light", None)],
    ids=["resized", "native", "version-2"],
)
def test_controls_without_a_message_id_make_one_utterance(tmp_path, engine, output_size):
    # The message id only labels frames: five pieces without one, the last
    # ending the utterance, are one utterance with all of their audio.
    path = model_dir(tmp_path, engine=engine)
    speech = pcm(1600 * 5, seed=4)

    async def main():
        av = await open_avatar(path, output_size=output_size)
        it = av.run()
        runtime = av._runtime
        for i in range(5):
            piece = speech[i * 1600 : (i + 1) * 1600]
            await av.push(VideoControl(audio=AudioChunk(data=piece, sample_rate=16000, last_chunk=i == 4)))
            if i == 1:
                await av.push("not a control")  # skipped
        frames = await frames_until_closed(it, skip_idle=False)  # all queued before the stream starts: no idle frame
        same = av._runtime is runtime
        await av.shutdown()
        return frames, same

    frames, same = arun(main())
    assert same  # nothing renewed the runtime in the middle of the utterance
    size_hw = (6, 8) if output_size is None else (4, 10)
    assert_utterance(frames, speech, None, size_hw, flagged=engine is None)


def test_a_later_message_id_joins_the_open_utterance(tmp_path):
    path = model_dir(tmp_path)
    a, b = pcm(SPT * 6, seed=4), pcm(SPT * 2, seed=5)

    async def main():
        av = await open_avatar(path)
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=a, sample_rate=16000)))
        await av.push(VideoControl(audio=AudioChunk(data=b, sample_rate=16000, last_chunk=True), message_id="b"))
        frames = await frames_until_closed(it, skip_idle=False)  # resized: no idle frames
        await av.shutdown()
        return frames

    assert_utterance(arun(main()), np.concatenate([a, b]), None, (4, 10), True)


@pytest.mark.parametrize(
    "err",
    [RuntimeError("engine fell over"), ValueError("compose failed: status=3")],  # not the end of the buffer
    ids=["runtime-error", "compose-status"],
)
def test_a_runtime_error_reaches_the_consumer_then_the_stream_ends(tmp_path, monkeypatch, err):
    path = model_dir(tmp_path)

    def broken(self, *a):
        raise err

    monkeypatch.setattr(_core.Runtime, "tick_compose_to_size", broken)

    async def main():
        av = await open_avatar(path)
        it = av.run()
        await av.push_audio(pcm(SPT * 8).tobytes(), 16000)
        with pytest.raises(type(err)) as got:
            await next_item(it)
        assert got.value is err
        rest = []
        while not av._out_queue.empty():
            rest.append(av._out_queue.get_nowait())
        await av.stop()
        return rest

    assert arun(main()) == [_STREAM_END]


def test_a_cancelled_producer_still_ends_the_output(tmp_path):
    path = model_dir(tmp_path)

    async def main():
        av = await open_avatar(path)
        await av._ensure_running()
        await asyncio.sleep(0)
        av._producer_task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await av._producer_task
        items = [av._out_queue.get_nowait() for _ in range(av._out_queue.qsize())]
        await av.stop()
        return items

    assert arun(main()) == [_STREAM_END]


def test_the_wake_up_of_stop_does_not_outlive_it(tmp_path):
    # A producer held at a full output queue never takes the end-of-speech
    # control that stop() queues to wake it: that control must not open the
    # next stream with a marker of no utterance.
    path = model_dir(tmp_path)
    nxt = pcm(SPT * 3, seed=5)

    async def main():
        av = await open_avatar(path, output_buffer_size=1)
        it = av.run()
        await av.push_audio(pcm(SPT * 20, seed=4).tobytes(), 16000, last_chunk=False)
        await next_item(it)
        await asyncio.sleep(0.05)  # the producer now waits for room
        await av.stop()
        await it.aclose()
        left = av._in_queue.qsize()
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=nxt, sample_rate=16000, last_chunk=True), message_id="n"))
        frames = await frames_until_closed(it)
        await av.shutdown()
        return left, frames

    left, frames = arun(main())
    assert left == 0
    assert_utterance(frames, nxt, "n", (4, 10), True)


def test_barge_in_abandons_the_utterance_and_the_next_renders(tmp_path):
    path = model_dir(tmp_path, lookahead=2)
    nxt = pcm(SPT * 3, seed=7)

    async def main():
        av = await open_avatar(path, output_size=None)
        it = av.run()
        runtime = av._runtime
        await av.push_audio(pcm(SPT * 20, seed=6).tobytes(), 16000, last_chunk=False)
        first = await next_item(it)
        while first.source_message_id is None:
            first = await next_item(it)
        av.interrupt()
        await av.push(VideoControl(audio=AudioChunk(data=nxt, sample_rate=16000, last_chunk=True), message_id="n"))
        after = await frames_until_closed(it)
        renewed = av._runtime is not runtime
        await av.shutdown()
        return after, renewed

    after, renewed = arun(main())
    assert renewed  # not version 2: a new runtime after the barge-in
    # The one frame whose put was waiting on the full queue still goes out.
    stale = [f for f in after if f.source_message_id != "n"]
    assert len(stale) <= 1 and not any(f.end_of_speech for f in stale)
    assert_utterance([f for f in after if f.source_message_id == "n"], nxt, "n", (6, 8), True)


def test_version2_barge_in_keeps_the_runtime(tmp_path):
    path = model_dir(tmp_path, engine="pellar2-light")

    async def main():
        av = await open_avatar(path, output_size=None)
        it = av.run()
        runtime = av._runtime
        await av.push_audio(pcm(SPT * 20).tobytes(), 16000, last_chunk=False)
        f = await next_item(it)
        while f.source_message_id is None:
            f = await next_item(it)
        av.interrupt()
        await av.flush()
        marker = await frames_until_closed(it)
        same = av._runtime is runtime
        await av.shutdown()
        return marker, same

    marker, same = arun(main())
    assert same
    closing = marker[-1]  # a stale frame may come first, as above
    assert len(marker) <= 2 and closing.bgr_image is None
    assert closing.frame_index == 0 and closing.source_message_id is None


def test_a_short_native_tail_is_still_closed_by_a_marker(tmp_path, monkeypatch):
    # A runtime that renders nothing: the tail has no frame to flag, so the
    # utterance must still be closed for the consumer.
    path = model_dir(tmp_path)
    monkeypatch.setattr(_core.Runtime, "ticks_available", lambda self: 0)

    async def main():
        av = await open_avatar(path, output_size=None)
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=pcm(SPT * 4), sample_rate=16000, last_chunk=True), message_id="s"))
        closing = await frames_until_closed(it)
        await av.shutdown()
        return closing

    closing = arun(main())
    assert len(closing) == 1 and closing[0].bgr_image is None
    assert closing[0].frame_index == 0 and closing[0].source_message_id == "s"


def test_version2_resized_frames_show_each_tick_s_own_picture(tmp_path):
    # Output 20 x 6 holds the 8 x 6 model picture at its own scale, centred:
    # every frame, the tail's included, is that tick's picture on black.
    path = model_dir(tmp_path, engine="pellar2-light")
    speech = pcm(SPT * 9 + 200, seed=8)

    async def main():
        av = await open_avatar(path, output_size=(20, 6))
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=speech[:4000], sample_rate=16000), message_id="u"))
        await av.push(VideoControl(audio=AudioChunk(data=speech[4000:], sample_rate=16000, last_chunk=True)))
        frames = await frames_until_closed(it)
        reference = _core.Runtime(av._fixture)
        await av.shutdown()
        return frames, reference

    frames, rt = arun(main())
    padded = np.zeros(SPT * (10 + 16), np.float32)
    padded[: speech.size] = speech.astype(np.float32) / np.float32(32767)
    rt.push_audio(padded)
    rt.end_utterance()
    own = [rt.pull_frame(-1)[1] for _ in range(10)]
    data = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in data] == list(range(10))
    for i, f in enumerate(data):
        expect = np.zeros((6, 20, 3), np.uint8)
        expect[:, 6:14] = own[i]
        np.testing.assert_array_equal(f.bgr_image, expect, err_msg=f"tick {i}")
    assert frames[-1].bgr_image is None and frames[-1].frame_index == 10
