"""The playout clock of o2 streams, on a clock that the test moves: each wait
of the clock for its next tick moves the time on to that tick."""
import asyncio

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.streaming import FakeClock, frames_until_closed, pcm

import orvane._avatar as A
from orvane._avatar import AsyncAvatar, _STREAM_END
from orvane._models import AudioChunk, VideoFrame

SPT = 800  # 20 frames per second


class Clocked(AsyncAvatar):
    clock = None
    waits = 0

    async def _clock_wait(self, q, timeout):
        self.waits += 1
        self.clock.advance(timeout)
        await asyncio.sleep(0)
        try:
            return q.get_nowait()
        except asyncio.QueueEmpty:
            return None


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(A, "_now", c)
    Clocked.clock = c
    return c


@pytest.fixture
def model(tmp_path):
    return la.pellar1_avatar(tmp_path / "m", samples_per_tick=SPT, engine="ondrel2", lookahead=0)


def arun(coro):
    return asyncio.run(coro)


def pic(i, eos=False):
    return VideoFrame(
        bgr_image=np.full((6, 8, 3), i, np.uint8),
        audio_chunk=AudioChunk(data=np.full(SPT, i, np.int16), sample_rate=16000),
        frame_index=i,
        end_of_speech=eos,
    )


MARKER = VideoFrame(end_of_speech=True, frame_index=99)


async def clock_on(model, items=(), out=1, reset=False, stop=False):
    av = await Clocked.create(model_path=model, output_size=None, output_buffer_size=out)
    av._stop_event, av._interrupt_event = asyncio.Event(), asyncio.Event()
    av._playout = asyncio.Queue()
    for it in items:
        av._playout.put_nowait(it)
    av._playout_reset = reset
    if stop:
        av._stop_event.set()
    av._emitter_task = asyncio.create_task(av._emit_clock())
    return av


async def take(av, n):
    return [await asyncio.wait_for(av._out_queue.get(), 2) for _ in range(n)]


def kind(item, source):
    if item is _STREAM_END:
        return "END"
    if isinstance(item, BaseException):
        return "ERR"
    if item.bgr_image is None:
        return "MARK"
    resting = getattr(item, "_ov_resting", False)
    if resting:
        return "REST" if np.array_equal(item.bgr_image, source) else f"REST{item.bgr_image[0, 0, 0]}"
    if not item.audio_chunk.data.any() and item.frame_index == 0 and item.bgr_image[0, 0, 0] != 0:
        return f"UNDER{item.bgr_image[0, 0, 0]}"
    return f"P{item.bgr_image[0, 0, 0]}"


async def kinds(av, n):
    src = av._fixture.source
    return [kind(it, src) for it in await take(av, n)]


def test_nothing_pushed_rests_on_every_tick(model, clock):
    async def main():
        av = await clock_on(model)
        got = await take(av, 3)
        t = clock.t
        av._emitter_task.cancel()
        return got, t, av._fixture.source

    got, t, source = arun(main())
    for f in got:
        assert f._ov_resting is True
        np.testing.assert_array_equal(f.bgr_image, source)
        assert f.audio_chunk.data.dtype == np.int16 and not f.audio_chunk.data.any()
        assert len(f.audio_chunk.data) == SPT and f.audio_chunk.last_chunk is False
    assert np.shares_memory(got[0].audio_chunk.data, got[1].audio_chunk.data)  # one shared silence
    # The first tick at once, then one a period; the clock has made the
    # fifth tick's frame and waits to put it.
    assert t == pytest.approx(1000.0 + 4 * 0.05)


def test_a_short_utterance_starts_at_its_end_and_plays_a_picture_a_tick(model, clock):
    async def main():
        av = await clock_on(model, [pic(1), pic(2), pic(3), pic(4), pic(5, eos=True), pic(6)])
        seq = await kinds(av, 7)
        av._emitter_task.cancel()
        return seq

    assert arun(main()) == ["P1", "P2", "P3", "P4", "P5", "REST", "REST"]


def test_fewer_than_21_pictures_wait_and_36_start(model, clock):
    async def main():
        av = await clock_on(model, [pic(i + 1) for i in range(20)])
        # A window that would say yes: the start-early test must not run below 21.
        av._arr_t0, av._arr_s = clock.t - 1.0, 100.0
        before = await kinds(av, 3)
        for i in range(16):
            av._playout.put_nowait(pic(21 + i))
        after = await kinds(av, 4)
        av._emitter_task.cancel()
        return before, after

    before, after = arun(main())
    assert before == ["REST"] * 3
    # A resting frame already made may still come first; then the pictures.
    start = after.index("P1")
    assert set(after[:start]) <= {"REST"} and after[start:] == ["P1", "P2", "P3"][: 4 - start]


def _refuse(i):
    raise RuntimeError("no count")


@pytest.mark.parametrize(
    "samples_for_chunk, steady, starts",
    [
        (None, None, True),  # the audio model: chunk 1 needs 3.2 s of audio
        (_refuse, None, True),  # a failing count falls back to the model
        (None, 0.5, False),  # the engine is known to take 0.5 s a chunk
        (lambda i: 64000, None, False),  # the runtime needs 4 s of audio for chunk 1
        (lambda i: 25600, None, True),
    ],
)
def test_start_early_between_21_and_36(model, clock, samples_for_chunk, steady, starts):
    # 2 s of audio arrived over the last second and 21 pictures are buffered.
    async def main():
        av = await clock_on(model, [pic(i + 1) for i in range(21)], out=2)
        av._runtime.samples_for_chunk = samples_for_chunk
        av._arr_t0, av._arr_s, av._arr_done = clock.t - 1.0, 2.0, False
        if steady is not None:
            av._o2_steady_s = steady
        seq = await kinds(av, 2)
        av._emitter_task.cancel()
        return seq

    assert arun(main()) == (["P1", "P2"] if starts else ["REST", "REST"])


def test_starting_drops_queued_resting_frames_only(model, clock):
    async def main():
        av = await clock_on(model, out=3)
        while av._out_queue.qsize() < 3:
            await asyncio.sleep(0)
        av._out_queue.get_nowait()
        av._out_queue.put_nowait(pic(9))  # a frame that is no resting frame keeps its place
        for i in range(35):
            av._playout.put_nowait(pic(i + 1))
        av._playout.put_nowait(pic(36, eos=True))
        seq = await kinds(av, 5)
        av._emitter_task.cancel()
        return seq

    seq = arun(main())
    assert "P9" in seq[:2] and [s for s in seq if s != "P9" and s != "REST"] == ["P1", "P2", "P3", "P4"][: len(seq) - 1 - seq.count("REST")]
    assert "REST" not in seq[seq.index("P1") :]


def test_dry_buffer_underruns_then_the_marker_ends_playing(model, clock):
    async def main():
        av = await clock_on(model, [pic(i + 1) for i in range(36)])
        played = await kinds(av, 36)
        dry = await kinds(av, 2)
        av._playout.put_nowait(MARKER)
        av._playout.put_nowait(pic(40))
        rest = await take(av, 5)
        av._emitter_task.cancel()
        return played, dry, [kind(x, av._fixture.source) for x in rest], rest

    played, dry, rest, items = arun(main())
    assert played == [f"P{i + 1}" for i in range(36)]
    assert dry == ["UNDER36", "UNDER36"]
    # Underruns made before the marker came may still be queued; the marker
    # goes out with no picture in its tick, which then rests, and a lone
    # picture without its end waits for a start decision.
    start = rest.index("MARK")
    assert set(rest[:start]) <= {"UNDER36"} and start <= 2
    assert rest[start:] == ["MARK", "REST", "REST", "REST"][: 5 - start]


def test_without_a_resting_picture_nothing_until_a_picture_was_shown(model, clock):
    async def main():
        av = await clock_on(model)
        av._runtime.get_source_frame = lambda c: None
        t0 = clock.t
        for _ in range(20):
            await asyncio.sleep(0)
        idle_ticks = clock.t - t0
        empty = av._out_queue.empty()
        av._playout.put_nowait(pic(7, eos=True))
        seq = await kinds(av, 3)
        av._emitter_task.cancel()
        return idle_ticks, empty, seq

    idle_ticks, empty, seq = arun(main())
    assert idle_ticks > 0.1 and empty
    assert seq == ["P7", "REST7", "REST7"]


def test_the_sentinel_behind_three_pictures_ends_the_clock(model, clock):
    async def main():
        av = await clock_on(model, [pic(1), pic(2), pic(3), _STREAM_END], out=0)
        await asyncio.wait_for(av._emitter_task, 2)
        return [kind(x, None) for x in [av._out_queue.get_nowait() for _ in range(av._out_queue.qsize())]], clock.t

    seq, t = arun(main())
    assert seq == ["P1", "P2", "P3", "END"]
    assert t == pytest.approx(1000.0 + 3 * 0.05)  # the sentinel on the fourth tick


def test_a_barge_in_drops_what_was_buffered_and_nothing_that_comes_after(model, clock):
    # The clock holds two pictures of an utterance (too few to start) when the
    # barge-in comes; the next reply's items reach it afterwards, the first of
    # them in the very wait in which it sees the barge-in.
    err = RuntimeError("x")

    async def main():
        av = await clock_on(model, [pic(1), pic(2)], out=0)
        while av._out_queue.qsize() < 3:  # resting frames: both pictures are buffered
            await asyncio.sleep(0)
        av._running = True
        av.interrupt()
        for it in (pic(3), err, pic(4, eos=True), _STREAM_END):
            av._playout.put_nowait(it)
        await asyncio.wait_for(av._emitter_task, 2)
        out = [av._out_queue.get_nowait() for _ in range(av._out_queue.qsize())]
        return [it for it in out if not getattr(it, "_ov_resting", False)]

    out = arun(main())
    assert out[0] is not err and out[0].frame_index == 3
    assert out[1:] == [err, out[2], _STREAM_END] and out[2].frame_index == 4


@pytest.mark.parametrize("terminal", [True, False])
def test_stop_forwards_terminal_items_at_once_and_drops_frames(model, clock, terminal):
    err = RuntimeError("x")
    items = [pic(1), pic(2), err, pic(3), _STREAM_END] if terminal else [pic(1)] * 3

    async def main():
        av = await clock_on(model, items, out=0, stop=True)
        for _ in range(10):
            await asyncio.sleep(0)
        done = av._emitter_task.done()
        av._emitter_task.cancel()
        return done, [av._out_queue.get_nowait() for _ in range(av._out_queue.qsize())], clock.t

    done, out, t = arun(main())
    if terminal:
        assert done and out == [err, _STREAM_END] and t == 1000.0  # no pacing
    else:
        assert not done and out and t > 1000.0  # still ticking


def test_after_a_long_stall_the_clock_catches_up_half_a_second(model, clock):
    async def main():
        av = await clock_on(model, [pic(i + 1) for i in range(36)] + [pic(37, eos=True)])
        await take(av, 1)
        while av._out_queue.qsize() < 1:
            await asyncio.sleep(0)
        clock.advance(2.0)  # the consumer stalls for 2 s with the clock waiting on its put
        waits = av.waits
        burst = 0
        while av.waits == waits:
            await take(av, 1)
            burst += 1
            await asyncio.sleep(0)
        av._emitter_task.cancel()
        return burst

    # Two items made before the stall, then about half a second of ticks.
    assert 12 <= arun(main()) <= 13


def test_drop_queued_resting():
    async def main():
        av = AsyncAvatar()
        r1, r2 = pic(1), pic(2)
        r1._ov_resting = r2._ov_resting = True
        f = pic(3)
        f._ov_resting = False
        for it in (r1, f, r2, _STREAM_END):
            av._out_queue.put_nowait(it)
        av._drop_queued_resting()
        return [av._out_queue.get_nowait() for _ in range(av._out_queue.qsize())], f

    out, f = arun(main())
    assert out == [f, _STREAM_END]


def test_native_clock_refuses_what_it_cannot_serve():
    from orvane import _avatar_core as core

    with pytest.raises(ValueError):
        core.PlayoutClock(0, SPT, 0.0)
    with pytest.raises(IndexError):
        core.PlayoutClock(20, SPT, 0.0).take_front()


def test_an_o2_stream_end_to_end(model, clock, tmp_path):
    chunked = la.pellar1_avatar(tmp_path / "c", samples_per_tick=SPT, engine="ondrel2", chunk_frames=[21, 32])
    speech = pcm(SPT * 30)

    async def main():
        av = await Clocked.create(model_path=chunked, output_size=None)
        it = av.run()
        await av.push_audio(speech.tobytes(), 16000)
        frames = await frames_until_closed(it, timeout=10)
        await av.shutdown()
        return frames

    frames = arun(main())
    data = [f for f in frames if not getattr(f, "_ov_resting", False) and f.bgr_image is not None]
    assert [f.frame_index for f in data] == list(range(30))
    assert frames[-1].bgr_image is None and frames[-1].frame_index == 30  # version 2: a marker
