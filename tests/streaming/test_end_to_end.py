"""Whole streams on a first-generation model with the real producer: speech in,
one frame per tick out, each carrying its slice of the speech."""
import asyncio

import numpy as np
import pytest

from fixtures.streaming_runtime import SPT, arun, with_engine
from fixtures import local_avatars as la

from orvane._avatar import AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError
from orvane._models import VideoFrame


async def utterance(agen, timeout=10.0):
    """Data frames up to and including the one that ends the utterance; idle frames skipped."""
    out = []

    async def go():
        async for f in agen:
            if f.audio_chunk is not None and f.source_message_id is None and not f.end_of_speech:
                continue  # an idle frame
            out.append(f)
            if f.end_of_speech:
                return

    await asyncio.wait_for(go(), timeout)
    return out


async def renders_a_short_utterance(a):
    """0.12 s of speech on `a`'s next stream comes out as three data frames; `a` is then shut down."""
    await a.push_audio(la.speech_pcm(0.12), 16000)
    frames = await utterance(a.run())
    await a.shutdown()
    assert [f.frame_index for f in frames if f.bgr_image is not None] == [0, 1, 2]


def audio_of(frames):
    return np.concatenate([f.audio_chunk.data for f in frames if f.audio_chunk is not None])


@pytest.mark.parametrize("output_size, shape", [((64, 48), (48, 64, 3)), (None, (6, 8, 3))])
def test_one_utterance(model, output_size, shape):
    pcm = la.speech_pcm(0.5, tail_s=0.03)  # 8000 + 480 samples: 14 ticks, the last partial

    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=output_size)
        await a.push_audio(pcm[:4000], 16000, last_chunk=False)
        await a.push_audio(pcm[4000:], 16000, last_chunk=True)
        frames = await utterance(a.run())
        await a.shutdown()
        return frames

    frames = arun(go())
    data = [f for f in frames if f.bgr_image is not None]
    assert len(data) == 14 and [f.frame_index for f in data] == list(range(14))
    assert all(f.bgr_image.shape == shape and f.bgr_image.dtype == np.uint8 for f in data)
    assert all(f.audio_chunk.data.size == SPT and f.audio_chunk.sample_rate == 16000 for f in data)
    assert len({f.source_message_id for f in frames}) == 1
    assert frames[-1].end_of_speech
    sent = np.frombuffer(pcm, "<i2").astype(np.int64)
    got = audio_of(data).astype(np.int64)
    assert np.max(np.abs(got[: sent.size] - sent)) <= 1 and not got[sent.size :].any()


def test_speech_at_another_rate_is_resampled(model):
    x = la.tone(0.4, rate=48000)
    pcm = (x * 32767).astype("<i2").tobytes()  # 0.4 s: 6400 samples at 16 kHz, 10 ticks

    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))
        await a.push_audio(pcm, 48000)
        frames = await utterance(a.run())
        await a.shutdown()
        return frames

    frames = arun(go())
    assert len([f for f in frames if f.bgr_image is not None]) == 10


def test_idle_frames_then_speech_at_the_models_size(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=None)
        agen = a.run()
        idle = await asyncio.wait_for(agen.__anext__(), 2.0)  # no speech yet: the resting picture
        np.testing.assert_array_equal(idle.bgr_image, a._fixture.source)
        assert idle.audio_chunk.data.size == SPT and not idle.audio_chunk.data.any()
        assert idle.audio_chunk.last_chunk is False and idle.end_of_speech is False
        await a.push_audio(la.speech_pcm(0.2), 16000)
        frames = await utterance(agen)
        await agen.aclose()
        await a.shutdown()
        return frames

    frames = arun(go())
    assert [f.frame_index for f in frames if f.bgr_image is not None] == list(range(5))


def test_barge_in_then_the_next_utterance_renders(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))
        agen = a.run()
        await a.push_audio(la.speech_pcm(2.0), 16000, last_chunk=False)
        first = await asyncio.wait_for(agen.__anext__(), 5.0)
        a.interrupt()
        await a.push_audio(la.speech_pcm(0.2), 16000)
        frames = await utterance(agen)
        await a.shutdown()
        return first, frames

    first, frames = arun(go())
    assert first.frame_index == 0
    new = [f for f in frames if f.source_message_id != first.source_message_id]
    assert [f.frame_index for f in new] == list(range(5)) and new[-1].end_of_speech
    # Queued frames of the abandoned utterance are dropped; only the tick being
    # rendered at the barge-in may still come.
    assert len(frames) - len(new) <= 1


def test_an_end_of_speech_alone_gives_the_marker(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        await a.flush()
        frames = await utterance(a.run())
        await a.shutdown()
        return frames

    (marker,) = arun(go())
    assert isinstance(marker, VideoFrame) and marker.bgr_image is None and marker.audio_chunk is None
    assert marker.frame_index == 0 and marker.source_message_id is None and marker.end_of_speech


def test_stop_then_a_new_stream_on_the_same_model(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))
        await a.push_audio(la.speech_pcm(0.2), 16000)
        agen = a.run()
        assert len(await utterance(agen)) == 5
        old_stop = a._stop_event
        await a.stop()
        assert not a._running and a._producer_task is None and a._out_queue.empty()
        await a.push_audio(la.speech_pcm(0.12), 16000)
        frames = await utterance(a.run())
        assert a._stop_event is not old_stop and not a._stop_event.is_set()
        await a.shutdown()
        return frames

    frames = arun(go())
    assert [f.frame_index for f in frames if f.bgr_image is not None] == [0, 1, 2]


def test_sync_against_a_sink(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))
        queued = {"s": 0.0}
        a.sync_to(lambda: queued["s"])
        await a.push_audio(la.speech_pcm(0.2), 16000)
        parts = []

        async def go_on():
            async for f in a.run():
                parts.append(f)
                if f.audio_chunk is not None:
                    queued["s"] += 0.04  # the sink plays nothing meanwhile
                if len([p for p in parts if p.bgr_image is not None]) == 5:
                    return

        await asyncio.wait_for(go_on(), 5.0)
        await a.shutdown()
        return parts

    parts = arun(go())
    voices = [p for p in parts if p.audio_chunk is not None]
    pictures = [p for p in parts if p.bgr_image is not None]
    assert all(p.bgr_image is None for p in voices) and all(p.audio_chunk is None for p in pictures)
    assert [p.frame_index for p in voices] == list(range(5)) and voices[-1].end_of_speech
    assert [p.frame_index for p in pictures] == list(range(5)) and not any(p.end_of_speech for p in pictures)
    # Each picture waits for the voice queued ahead of it.
    assert parts.index(pictures[0]) > parts.index(voices[0])


def test_cleanup_ends_a_live_consumer(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=None)
        seen = []

        async def consume():
            async for f in a.run():
                seen.append(f)

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.2)
        assert seen and a._running
        producer = a._producer_task
        a.cleanup()
        await asyncio.wait_for(task, 2.0)  # ends without an error
        assert a._runtime is None and a._engine_executor is None
        await asyncio.wait((producer,), timeout=2.0)
        assert producer.cancelled()

    arun(go())


def test_a_model_loaded_after_cleanup_streams_afresh(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))

        async def consume():
            async for _ in a.run():
                pass

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.05)
        a.cleanup()
        await asyncio.wait_for(task, 2.0)
        await asyncio.sleep(0.05)  # the cancelled producer adds its own end of stream
        await a.set_model(model)
        await renders_a_short_utterance(a)

    arun(go())


def test_after_an_engine_error_the_next_run_starts_a_new_stream(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=None)
        rt = a._runtime
        err = RuntimeError("engine hiccup")

        def fail_once(samples):
            del rt.push_audio  # the next push reaches the runtime again
            raise err

        rt.push_audio = fail_once
        await a.push_audio(la.speech_pcm(0.2), 16000)
        with pytest.raises(RuntimeError) as e:
            await utterance(a.run())
        assert e.value is err
        await renders_a_short_utterance(a)

    arun(go())


def test_run_after_teardown_needs_a_model(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        await a.shutdown()
        with pytest.raises(RuntimeNotReadyError, match=r"^AsyncAvatar: no fixture loaded\. Call create\(model_path=\.\.\.\)\.$"):
            await a.run().__anext__()
        assert not a._running
        await a.set_model(model)  # loads again
        assert a.samples_per_tick == SPT

    arun(go())


def test_an_o2_stream_plays_through_its_clock(tmp_path):
    path = with_engine(la.pellar1_avatar(tmp_path / "o2", samples_per_tick=800), "ondrel2")

    async def go():
        a = await AsyncAvatar.create(model_path=path, output_size=None)
        assert a.fps == 20
        agen = a.run()
        resting = await asyncio.wait_for(agen.__anext__(), 2.0)
        assert getattr(resting, "_ov_resting", False) and a._emitter_task is not None
        await a.push_audio(la.speech_pcm(0.3), 16000)
        frames = []

        async def go_on():
            async for f in agen:
                if getattr(f, "_ov_resting", False):
                    continue
                frames.append(f)
                if f.end_of_speech:
                    return

        await asyncio.wait_for(go_on(), 10.0)
        await agen.aclose()
        await a.shutdown()
        assert a._emitter_task is None and a._playout is None
        return frames

    frames = arun(go())
    data = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in data] == list(range(len(data))) and len(data) >= 6
    assert all(f.audio_chunk.data.size == 800 for f in data)


@pytest.mark.parametrize("how", ["stop", "set_model"])
@pytest.mark.parametrize("output_size", [(16, 12), None], ids=["resized", "native"])
def test_a_busy_consumer_ends_when_the_stream_is_stopped(model, how, output_size):
    # A sink that takes 50 ms a frame is inside run() but not waiting on it
    # when another task stops the stream; its loop must still end.
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=output_size)
        seen = []

        async def sink():
            async for f in a.run():
                seen.append(f)
                await asyncio.sleep(0.05)

        consumer = asyncio.ensure_future(sink())
        await a.push_audio(la.speech_pcm(1.0), 16000)
        while len(seen) < 3:
            await asyncio.sleep(0.01)
        if how == "stop":
            await a.stop()
        else:
            await a.set_model(model)
        await asyncio.wait_for(consumer, 2.0)  # ends without an error
        assert not a._running
        await a.shutdown()

    arun(go())


def test_interrupt_after_a_producer_error_keeps_the_error_for_the_consumer(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model, output_size=(16, 12))
        err = RuntimeError("engine fell over")
        compose = a._runtime.tick_compose_to_size
        calls = []

        def fails_on_the_third_tick(*args):
            calls.append(1)
            if len(calls) == 3:
                raise err
            return compose(*args)

        a._runtime.tick_compose_to_size = fails_on_the_third_tick
        agen = a.run()
        await a.push_audio(la.speech_pcm(0.4), 16000)
        first = await asyncio.wait_for(agen.__anext__(), 2.0)
        assert first.frame_index == 0
        # The consumer is busy with its frame while the stream fails...
        await asyncio.wait_for(asyncio.shield(a._producer_task), 2.0)
        a.interrupt()  # ...and a barge-in comes before it asks for the next one.
        items = []
        with pytest.raises(RuntimeError) as e:
            while True:
                items.append(await asyncio.wait_for(agen.__anext__(), 2.0))
        assert e.value is err and items == []  # the frame queued before the error went with the barge-in
        await a.stop()

    arun(go())
