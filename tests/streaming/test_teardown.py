"""shutdown() and cleanup(): the stream ends before the engine is released."""
import asyncio
import logging
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from fixtures.streaming_runtime import QueueFed, arun

from orvane._avatar import _STREAM_END, AsyncAvatar
from orvane._models import AudioChunk, VideoFrame


class Events:
    def __init__(self):
        self.log = []
        self.lock = threading.Lock()

    def __call__(self, what):
        with self.lock:
            self.log.append(what)


def watch_close(a, events, fail=None):
    rt = a._runtime
    inner = rt.close

    def close():
        events("close")
        inner()
        if fail:
            raise fail

    rt.close = close
    return rt


def test_cleanup_under_a_live_consumer(model):
    async def go():
        a = QueueFed()
        await a.set_model(model)
        events = Events()
        rt = watch_close(a, events)
        await a._ensure_running()
        a.sync_to(lambda: 0.5)
        pic = np.zeros((6, 8, 3), np.uint8)
        a._out_queue.put_nowait(VideoFrame(bgr_image=pic, audio_chunk=AudioChunk(data=np.zeros(640, np.int16), sample_rate=16000)))
        agen = a.run()
        assert (await agen.__anext__()).bgr_image is None  # voice part; its picture is held

        async def producer():
            await asyncio.sleep(100)

        a._producer_task = producer_task = asyncio.ensure_future(producer())
        a._engine_executor = ThreadPoolExecutor(1)
        a._engine_executor.submit(lambda: (time.sleep(0.2), events("engine call done")))
        rest = asyncio.ensure_future(agen.__anext__())
        await asyncio.sleep(0.01)
        a._out_queue.put_nowait("queued, to be dropped")
        a.cleanup()
        assert events.log == ["engine call done", "close"] and rt._closed
        assert a._fixture is None and a._runtime is None and a._engine_executor is None
        assert not a._running and a._stop_event.is_set() and a._producer_task is None
        assert a._out_queue.qsize() <= 1
        # The held picture comes out, then the iteration ends without an error.
        assert (await asyncio.wait_for(rest, 2.0)).audio_chunk is None
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()
        await asyncio.sleep(0)
        assert producer_task.cancelled()

    arun(go())


def test_cleanup_without_a_stream_still_closes_the_runtime(model):
    a = arun(AsyncAvatar.create(model_path=model))
    events = Events()
    rt = watch_close(a, events)
    a.cleanup()
    assert events.log == ["close"] and rt._closed and a._out_queue.empty()
    a.cleanup()
    arun(a.shutdown())
    assert events.log == ["close"]  # later calls find nothing left to release
    assert a._fixture is None and a._runtime is None


def test_shutdown_twice(model):
    async def go():
        a = await AsyncAvatar.create(model_path=model)
        events = Events()
        watch_close(a, events)
        await a.shutdown()
        await a.shutdown()
        a.cleanup()
        assert events.log == ["close"]

    arun(go())


def test_a_failing_close_is_logged_once_and_the_model_is_forgotten(model, caplog):
    a = arun(AsyncAvatar.create(model_path=model))
    watch_close(a, Events(), fail=OSError("device gone"))
    with caplog.at_level(logging.WARNING, logger="orvane"):
        a.cleanup()
    msgs = [r.getMessage() for r in caplog.records if r.name == "orvane"]
    assert msgs == ["orvane: releasing the engine failed (OSError: device gone)"]
    assert a._runtime is None and a._fixture is None


def test_a_runtime_without_close(model, caplog):
    a = arun(AsyncAvatar.create(model_path=model))
    a._runtime = object()
    with caplog.at_level(logging.DEBUG, logger="orvane"):
        arun(a.shutdown())
    assert not caplog.records and a._runtime is None


def test_shutdown_passes_a_producer_error_and_keeps_the_engine(model):
    async def go():
        a = QueueFed()
        await a.set_model(model)
        a._running = True

        async def failing():
            raise RuntimeError("producer failed")

        a._producer_task = asyncio.ensure_future(failing())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="producer failed"):
            await a.shutdown()
        assert a._runtime is not None and a._fixture is not None

    arun(go())


def test_a_stopped_consumer_after_cleanup_gets_the_end(model):
    async def go():
        a = QueueFed()
        await a.set_model(model)
        agen = a.run()
        waiting = asyncio.ensure_future(agen.__anext__())
        await asyncio.sleep(0.01)
        a.cleanup()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 1.0)
        assert a._out_queue.empty()

    arun(go())
