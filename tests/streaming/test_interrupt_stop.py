"""Barge-in and stop of a running stream. The producer here is a small task of
the test's own that behaves as a producer winding down would."""
import asyncio

import pytest

from fixtures.streaming_runtime import ArrivalLog, arun

from orvane._avatar import _STREAM_END
from orvane._models import VideoControl


def running(**kw):
    a = ArrivalLog(**kw)
    a._running = True
    return a


def test_interrupt_without_a_stream_changes_nothing():
    async def go():
        a = ArrivalLog()
        await a.push_audio(bytes(64), 16000)
        a._out_queue.put_nowait("x")
        a.interrupt()
        assert a._in_queue.qsize() == 1 and a._out_queue.qsize() == 1
        assert not a._interrupt_event.is_set()

    arun(go())


def test_interrupt_without_a_playout_queue():
    async def go():
        a = running()
        a._in_queue.put_nowait(VideoControl(end_of_speech=True))
        a._out_queue.put_nowait("frame")
        a._sync_pend.append((0.0, "held"))
        a.interrupt()
        assert a._in_queue.empty() and a._out_queue.empty() and not a._sync_pend
        assert a._interrupt_event.is_set() and not a._stop_event.is_set()
        assert a._playout_reset is False and not hasattr(a, "_o2_r0") and a.arrivals == []
        a.interrupt()  # a second barge-in finds the queues empty
        assert a._interrupt_event.is_set()

    arun(go())


def test_interrupt_on_a_clocked_stream_resets_the_clock():
    async def go():
        a = running()
        a._playout = asyncio.Queue()
        for i in range(3):
            a._playout.put_nowait(i)
        a._o2_r0 = 0.4
        a.interrupt()
        assert a._playout.empty() and a._playout_reset is True
        assert a.arrivals == [("dropped",)] and a._o2_r0 is None
        assert a._running and a._producer_task is None  # the stream keeps running

    arun(go())


def test_stop_without_a_stream_returns_at_once():
    async def go():
        a = ArrivalLog()
        a._out_queue.put_nowait("x")
        await a.stop()
        assert a._in_queue.empty() and a._out_queue.qsize() == 1 and not a._stop_event.is_set()

    arun(go())


async def winding_down(a, frames_after_stop=10):
    """Takes inputs until it sees the stop, then forwards frames and the end sentinel."""
    while not a._stop_event.is_set():
        try:
            await asyncio.wait_for(a._in_queue.get(), 0.05)
        except asyncio.TimeoutError:
            pass
    for i in range(frames_after_stop):
        await a._out_queue.put(i)  # more than the bounded queue holds
    await a._out_queue.put(_STREAM_END)


def test_stop_lets_the_producer_finish_without_a_consumer():
    async def go():
        a = running()
        a._producer_task = asyncio.ensure_future(winding_down(a))

        async def clock():
            await asyncio.sleep(100)

        a._emitter_task = emitter = asyncio.ensure_future(clock())
        a._playout = asyncio.Queue()
        producer = a._producer_task
        await asyncio.wait_for(a.stop(), 3.0)
        assert producer.done() and not producer.cancelled()
        assert emitter.cancelled()
        assert a._producer_task is None and a._emitter_task is None and a._playout is None
        assert not a._running and a._stop_event.is_set() and a._out_queue.empty()
        await a.stop()  # a second stop does nothing

    arun(go())


def test_stop_wakes_a_waiting_producer_with_an_end_of_speech_control():
    async def go():
        a = running()
        got = []

        async def producer():
            got.append(await a._in_queue.get())

        a._producer_task = asyncio.ensure_future(producer())
        await asyncio.sleep(0)
        await asyncio.wait_for(a.stop(), 1.0)
        assert len(got) == 1 and got[0].end_of_speech is True and got[0].audio is None

    arun(go())


def test_stop_with_a_full_input_queue_queues_no_control():
    async def go():
        a = running(input_buffer_size=1)
        a._in_queue.put_nowait("pending")
        await a.stop()
        assert a._in_queue.qsize() == 1 and a._in_queue.get_nowait() == "pending"
        assert not a._running

    arun(go())


def test_stop_swallows_a_producer_cancelled_elsewhere():
    async def go():
        a = running()
        a._producer_task = asyncio.ensure_future(asyncio.sleep(100))
        await asyncio.sleep(0)
        a._producer_task.cancel()
        await a.stop()
        assert not a._running and a._producer_task is None

    arun(go())


def test_an_error_that_ended_the_producer_goes_to_the_caller():
    async def go():
        a = running()
        err = RuntimeError("producer failed")

        async def failing():
            raise err

        a._producer_task = task = asyncio.ensure_future(failing())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError) as e:
            await a.stop()
        assert e.value is err
        assert a._running and a._producer_task is task  # a later stop runs again

    arun(go())


def test_a_producer_that_overruns_is_cancelled():
    async def go():
        a = running()
        finished = asyncio.Event()

        async def stubborn():
            try:
                await asyncio.sleep(100)
            finally:
                finished.set()

        a._producer_task = asyncio.ensure_future(stubborn())
        loop = asyncio.get_running_loop()
        t = loop.time()
        await a.stop()
        assert 5.0 <= loop.time() - t < 6.5
        assert finished.is_set() and not a._running and a._producer_task is None

    arun(go())


def test_stop_completes_when_its_caller_is_cancelled():
    async def go():
        a = running()
        a._producer_task = asyncio.ensure_future(winding_down(a, frames_after_stop=0))
        stopping = asyncio.ensure_future(a.stop())
        await asyncio.sleep(0)
        stopping.cancel()
        await asyncio.gather(stopping, return_exceptions=True)
        assert not a._running and a._producer_task is None

    arun(go())
