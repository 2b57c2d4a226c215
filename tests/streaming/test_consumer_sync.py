"""The frame consumer: output items in order, errors raised, the end of the
stream, and audio/picture sync against a sink's queued audio."""
import asyncio
import math
import time
from types import SimpleNamespace

import numpy as np
import pytest

from fixtures.streaming_runtime import QueueFed, arun

from orvane._avatar import _STREAM_END, AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError
from orvane._models import AudioChunk, VideoFrame

PIC = np.zeros((6, 8, 3), np.uint8)


def frame(i, eos=False, picture=True, voice=True):
    return VideoFrame(
        bgr_image=PIC.copy() if picture else None,
        audio_chunk=AudioChunk(data=np.full(640, i, np.int16), sample_rate=16000, last_chunk=eos) if voice else None,
        frame_index=i,
        source_message_id="m",
        end_of_speech=eos,
    )


async def started(model, **kw):
    a = QueueFed(**kw)
    await a.set_model(model)
    await a._ensure_running()
    return a


async def collect(agen, timeout=5.0):
    out = []

    async def go():
        async for x in agen:
            out.append((time.monotonic(), x))

    await asyncio.wait_for(go(), timeout)
    return out


def kind(x):
    if x.bgr_image is not None and x.audio_chunk is not None:
        return ("both", x.frame_index)
    return ("voice" if x.audio_chunk is not None else "picture" if x.bgr_image is not None else "marker", x.frame_index)


def test_without_sync_items_come_out_unchanged_and_the_end_is_not_yielded(model):
    async def go():
        a = await started(model, output_buffer_size=0)
        items = [frame(0), frame(1, picture=False), object(), frame(2, eos=True)]
        for it in items + [_STREAM_END, frame(9)]:
            a._out_queue.put_nowait(it)
        got = [x for _, x in await collect(a.run())]
        assert got == items and all(g is i for g, i in zip(got, items))

    arun(go())


def test_an_error_item_is_raised_as_queued(model):
    async def go():
        a = await started(model)
        err = RuntimeError("engine broke")
        a._out_queue.put_nowait(frame(0))
        a._out_queue.put_nowait(err)
        agen = a.run()
        assert (await agen.__anext__()).frame_index == 0
        with pytest.raises(RuntimeError) as e:
            await agen.__anext__()
        assert e.value is err

    arun(go())


def test_no_model_fails_the_first_step():
    with pytest.raises(RuntimeNotReadyError):
        arun(QueueFed().run().__anext__())


def test_sync_splits_a_frame_and_holds_its_picture_until_its_voice_plays(model):
    async def go():
        a = await started(model)
        reads = []

        def queued():
            reads.append(time.monotonic())
            return 0.3

        a.sync_to(queued)
        a._out_queue.put_nowait(frame(0, eos=True))
        a._out_queue.put_nowait(_STREAM_END)
        got = await collect(a.run())
        assert [kind(x) for _, x in got] == [("voice", 0), ("picture", 0)]
        voice, picture = got[0][1], got[1][1]
        assert voice.end_of_speech is True and voice.audio_chunk.last_chunk is True
        assert picture.end_of_speech is False and picture.source_message_id == "m"
        assert len(reads) == 1
        waited = got[1][0] - reads[0]
        assert 0.235 - 0.005 <= waited < 0.235 + 0.5  # 0.3 queued - 0.04 voice - 0.025 lead

    arun(go())


def raise_value_error():
    raise ValueError("no reading")


@pytest.mark.parametrize("reader", [lambda: 0.0, lambda: 0.01, lambda: -3, lambda: math.nan, raise_value_error, lambda: "abc"])
def test_unusable_or_short_readings_release_the_picture_at_once(model, reader):
    async def go():
        a = await started(model)
        a.sync_to(reader)
        a._out_queue.put_nowait(frame(0))
        agen = a.run()
        assert kind(await agen.__anext__()) == ("voice", 0)
        t = time.monotonic()
        assert kind(await asyncio.wait_for(agen.__anext__(), 1.0)) == ("picture", 0)
        assert time.monotonic() - t < 0.2  # not held for the reading
        await agen.aclose()

    arun(go())


def test_frames_without_picture_or_voice_overtake_held_pictures(model):
    async def go():
        a = await started(model, output_buffer_size=0)
        a.sync_to(lambda: 0.2)
        for it in [frame(0), frame(1, voice=False), frame(2, picture=False, voice=False, eos=True), _STREAM_END]:
            a._out_queue.put_nowait(it)
        got = [kind(x) for _, x in await collect(a.run())]
        assert got == [("voice", 0), ("picture", 1), ("marker", 2), ("picture", 0)]

    arun(go())


def test_only_the_front_picture_is_tested_and_held_pictures_leave_in_order_at_the_end(model):
    async def go():
        a = await started(model, output_buffer_size=0)
        readings = iter([0.2, 0.0, 0.15])
        a.sync_to(lambda: next(readings))
        for i in range(3):
            a._out_queue.put_nowait(frame(i))
        a._out_queue.put_nowait(_STREAM_END)
        got = await collect(a.run())
        assert [kind(x) for _, x in got] == [("voice", 0), ("voice", 1), ("voice", 2), ("picture", 0), ("picture", 1), ("picture", 2)]
        # The second was due at once but waited behind the first.
        assert got[4][0] >= got[3][0] and got[3][0] - got[0][0] >= 0.1

    arun(go())


async def holding_first_picture(model, reading, settle=0.02, **kw):
    """A stream whose consumer has yielded frame 0's voice and holds its
    picture, with the consumer's next step pending."""
    a = await started(model, **kw)
    a.sync_to(lambda: reading)
    a._out_queue.put_nowait(frame(0))
    agen = a.run()
    assert kind(await agen.__anext__()) == ("voice", 0)
    nxt = asyncio.ensure_future(agen.__anext__())
    await asyncio.sleep(settle)
    return a, agen, nxt


def test_interrupt_drops_held_pictures(model):
    async def go():
        a, agen, nxt = await holding_first_picture(model, 5.0)
        assert len(a._sync_pend) == 1
        a.interrupt()
        a._out_queue.put_nowait(_STREAM_END)
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(nxt, 1.0)

    arun(go())


def test_sync_off_while_pictures_are_held(model):
    async def go():
        a, agen, nxt = await holding_first_picture(model, 0.15, output_buffer_size=0)
        assert len(a._sync_pend) == 1
        a.sync_to(None)
        a._out_queue.put_nowait(frame(1))
        a._out_queue.put_nowait(_STREAM_END)
        got = [kind(await nxt)] + [kind(x) for _, x in await collect(agen)]
        assert got == [("both", 1), ("picture", 0)]

    arun(go())


def test_turning_sync_off_with_a_take_outstanding_loses_no_item(model):
    async def go():
        a, agen, nxt = await holding_first_picture(model, 0.1, settle=0.01, output_buffer_size=0)
        a.sync_to(None)  # the picture is held and a take waits on the queue
        assert kind(await asyncio.wait_for(nxt, 1.0)) == ("picture", 0)
        nxt = asyncio.ensure_future(agen.__anext__())
        await asyncio.sleep(0.01)  # the consumer waits for the next item
        for i in (1, 2, 3):
            a._out_queue.put_nowait(frame(i))
        a._out_queue.put_nowait(_STREAM_END)
        got = [kind(await nxt)] + [kind(x) for _, x in await collect(agen)]
        assert got == [("both", 1), ("both", 2), ("both", 3)]

    arun(go())


def test_sync_to_refuses_what_is_no_sink():
    a = AsyncAvatar()
    a.sync_to(lambda: 0.0)
    before = a._audio_queued
    with pytest.raises(TypeError) as e:
        a.sync_to(42)
    assert str(e.value) == (
        "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, its AVSynchronizer, "
        "an rtc.AudioSource or a function returning the seconds of audio queued; got int"
    )
    assert a._audio_queued is before


class CallableSource:
    queued_duration = 0.7

    def __call__(self):
        pytest.fail("a sink with queued_duration is read, not called")


class Exploding:
    @property
    def _avatar_runner(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "sink, value",
    [
        (lambda: 0.4, 0.4),
        (CallableSource(), 0.7),
        (SimpleNamespace(queued_duration=0.1), 0.1),
        # session -> runner -> synchronizer -> audio source
        (SimpleNamespace(_avatar_runner=SimpleNamespace(av_sync=SimpleNamespace(queued_duration=9.0, _audio_source=SimpleNamespace(queued_duration=0.3)))), 0.3),
        # a runner that is none is passed over
        (SimpleNamespace(_avatar_runner=None, av_sync=SimpleNamespace(queued_duration=0.2)), 0.2),
        (SimpleNamespace(_avatar_runner=SimpleNamespace(queued_duration=0.5), av_sync=None), 0.5),
    ],
)
def test_sync_sinks(sink, value):
    a = AsyncAvatar()
    a.sync_to(sink)
    assert a._audio_queued() == value


def test_a_sink_attribute_that_fails_otherwise_than_missing_goes_to_the_caller():
    with pytest.raises(RuntimeError, match="boom"):
        AsyncAvatar().sync_to(Exploding())


def test_the_sink_is_read_afresh_at_each_call():
    src = SimpleNamespace(queued_duration=0.1)
    a = AsyncAvatar()
    a.sync_to(SimpleNamespace(_audio_source=src))
    src.queued_duration = 0.6
    assert a._audio_queued() == 0.6


def test_cancelling_the_consumer_stops_the_stream_and_its_pending_take(model):
    async def go():
        a = await started(model)
        a.sync_to(lambda: 0.0)
        agen = a.run()

        async def consume():
            async for _ in agen:
                pass

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(0.02)
        assert a._running
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not a._running and a._stop_event.is_set()
        a._out_queue.put_nowait("left alone")  # no stale take swallows it
        await asyncio.sleep(0.01)
        assert a._out_queue.qsize() == 1

    arun(go())


def test_closing_the_iterator_cancels_the_take_but_keeps_the_stream(model):
    async def go():
        a = await started(model)
        a.sync_to(lambda: 0.0)
        agen = a.run()
        a._out_queue.put_nowait(frame(0))
        assert kind(await agen.__anext__()) == ("voice", 0)
        # The picture is released while a take on the queue is outstanding.
        assert kind(await agen.__anext__()) == ("picture", 0)
        await agen.aclose()
        assert a._running and a._in_queue.empty() and not a._stop_event.is_set()
        a._out_queue.put_nowait("left alone")
        await asyncio.sleep(0.01)
        assert a._out_queue.qsize() == 1

    arun(go())
