"""Pushing speech: input units on the queue and the arrival bookkeeping."""
import asyncio

import math

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.streaming_runtime import ArrivalLog, arun

from orvane._avatar import AsyncAvatar
from orvane._exceptions import RuntimeNotReadyError
from orvane._models import VideoControl


@pytest.mark.parametrize(
    "data, rate, last, arrivals",
    [
        (b"", 16000, True, [("note", 0.0), ("ended",)]),
        (bytes(16000), 16000, False, [("note", 0.5)]),
        (bytes(10), 4000, True, [("note", 0.00125), ("ended",)]),  # the lowest rate taken
        (bytes(3840), 384000.0, False, [("note", 0.005)]),  # the highest, as a float
        (bytes(960), np.int32(48000), True, [("note", 0.01), ("ended",)]),
        (bytes(9600), 48000, True, [("note", 0.1), ("ended",)]),
        # An int16 array counts by its samples, not by its length in items.
        (np.zeros(8000, np.int16), 16000, False, [("note", 0.5)]),
        (np.zeros((2, 4000), np.int16), 16000, False, [("note", 0.5)]),
    ],
)
def test_push_audio(data, rate, last, arrivals):
    async def go():
        a = ArrivalLog()
        await a.push_audio(data, rate, last_chunk=last)
        unit = a._in_queue.get_nowait()
        assert isinstance(unit, VideoControl) and a._in_queue.empty()
        assert unit.audio.sample_rate == rate and unit.audio.last_chunk is last
        assert unit.audio.data.size == memoryview(data).nbytes // 2
        assert a.arrivals == arrivals

    arun(go())


def test_push_audio_defaults_to_a_whole_utterance():
    async def go():
        a = ArrivalLog()
        await a.push_audio(bytes(640), 16000)
        assert a._in_queue.get_nowait().audio.last_chunk is True
        assert a.arrivals[-1] == ("ended",)

    arun(go())


def test_a_bad_piece_is_neither_noted_nor_queued():
    async def go():
        a = ArrivalLog()
        with pytest.raises(ValueError):
            await a.push_audio(b"\x00", 16000)
        assert a.arrivals == [] and a._in_queue.empty()

    arun(go())


def test_push_and_flush():
    async def go():
        a = ArrivalLog()
        c = VideoControl.from_audio(bytes(4), 16000, True)
        await a.push(c)
        await a.flush()
        await a.flush()
        assert a._in_queue.get_nowait() is c
        for _ in range(2):
            eos = a._in_queue.get_nowait()
            assert eos.end_of_speech is True and eos.audio is None
        assert a.arrivals == [("ended",), ("ended",)]

    arun(go())


def test_a_bounded_input_queue_holds_the_caller_after_noting_the_arrival():
    async def go():
        a = ArrivalLog(input_buffer_size=1)
        await a.push_audio(bytes(32), 16000, last_chunk=False)
        second = asyncio.ensure_future(a.push_audio(bytes(64), 16000, last_chunk=False))
        await asyncio.sleep(0.02)
        assert not second.done() and a.arrivals == [("note", 0.001), ("note", 0.002)]
        a._in_queue.get_nowait()
        await asyncio.wait_for(second, 1.0)
        assert a._in_queue.get_nowait().audio.data.size == 32
        # A cancelled wait leaves the arrival on record and the unit off the queue.
        a._in_queue.put_nowait(None)
        third = asyncio.ensure_future(a.push_audio(bytes(2), 16000))
        await asyncio.sleep(0.01)
        third.cancel()
        await asyncio.gather(third, return_exceptions=True)
        assert a.arrivals[-1] == ("ended",) and a._in_queue.qsize() == 1

    arun(go())


@pytest.mark.parametrize(
    "rate, error",
    [
        (0, ValueError),  # would divide by zero in the producer
        (3, ValueError),  # 1,600 samples would last minutes of frames
        (-8000, ValueError),
        (3999.5, ValueError),
        (384001, ValueError),
        pytest.param(10**400, ValueError, id="huge"),  # too big for a float
        (math.nan, ValueError),
        (math.inf, ValueError),
        (None, TypeError),
        ("16000", TypeError),
        (True, TypeError),  # a flag, not a rate
        pytest.param(np.bool_(True), TypeError, id="numpy-bool"),
        (16000j, TypeError),
        pytest.param([16000], TypeError, id="list"),
    ],
)
def test_a_rate_that_is_no_sample_rate_is_refused_at_the_call(rate, error):
    async def go():
        a = ArrivalLog()
        with pytest.raises(error, match="sample_rate"):
            await a.push_audio(bytes(3200), rate, last_chunk=False)
        assert a.arrivals == [] and a._in_queue.empty()

    arun(go())


@pytest.mark.parametrize("teardown", ["shutdown", "cleanup"])
def test_push_audio_after_teardown_needs_a_model(tmp_path, teardown):
    model = la.pellar1_avatar(tmp_path / "m", samples_per_tick=640)

    async def go():
        a = await AsyncAvatar.create(model_path=model)
        if teardown == "shutdown":
            await a.shutdown()
        else:
            a.cleanup()
        with pytest.raises(RuntimeNotReadyError, match=r"^AsyncAvatar: no fixture loaded\. Call create\(model_path=\.\.\.\)\.$"):
            await a.push_audio(bytes(640), 16000)
        assert a._in_queue.empty()
        await a.set_model(model)  # a model loaded again takes speech again
        await a.push_audio(bytes(640), 16000)
        assert a._in_queue.qsize() == 1

    arun(go())
