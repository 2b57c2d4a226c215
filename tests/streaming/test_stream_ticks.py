"""Tick emission and the version-2 tail, driven directly on a loaded avatar."""
import asyncio

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.streaming import FakeClock, pcm

import orvane._avatar as A
from orvane._avatar import AsyncAvatar

SPT = 640


def arun(coro):
    return asyncio.run(coro)


async def started(tmp_path, engine=None, output_size=None, **kw):
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=SPT, engine=engine, **kw)
    av = await AsyncAvatar.create(model_path=path, output_size=output_size, output_buffer_size=0)
    av._stop_event, av._interrupt_event = asyncio.Event(), asyncio.Event()
    return av


def out_items(av):
    q = av._playout if av._playout is not None else av._out_queue
    return [q.get_nowait() for _ in range(q.qsize())]


def emit(av, buf, **kw):
    args = dict(rt=av._runtime, pcm_buf=buf, spt=SPT, out_size=av._output_size, ticks_emitted=0, message_id="m", eos_padding=False)
    args.update(kw)
    return av._emit_ready_ticks(**args)


def f32(n, seed=0):
    return pcm(n, seed).astype(np.float32) / np.float32(32767)


def test_ten_ticks_while_the_utterance_goes_on(tmp_path):
    async def main():
        resized = await started(tmp_path / "r", output_size=(10, 4))
        native = await started(tmp_path / "n", lookahead=5)
        buf = f32(SPT * 10)
        n_resized = await emit(resized, buf)
        n_native = await emit(native, buf)
        return n_resized, out_items(resized), n_native, native._stream_pushed

    n_resized, frames, n_native, pushed = arun(main())
    assert n_resized == 7 and [f.frame_index for f in frames] == list(range(7))
    assert not any(f.end_of_speech for f in frames)
    assert n_native == 5 and pushed == SPT * 10  # 10 ticks pushed, 5 rendered past the look-ahead


def test_extreme_samples_become_full_scale(tmp_path):
    async def main():
        av = await started(tmp_path, output_size=(10, 4))
        buf = np.full(SPT * 5, 3.0, np.float32)
        buf[SPT:] = -7.5
        await emit(av, buf, eos_padding=True, tail_total=2)
        return out_items(av)

    first, second = arun(main())
    assert set(first.audio_chunk.data.tolist()) == {32767}
    assert set(second.audio_chunk.data.tolist()) == {-32767}
    assert second.end_of_speech and second.audio_chunk.last_chunk and not first.end_of_speech


def test_resized_tail_flags_only_the_utterance_s_last_tick(tmp_path):
    async def main():
        av = await started(tmp_path, output_size=(10, 4))
        buf = f32(SPT * 15)
        for _ in range(9):  # the runtime's own position follows the emitted ticks
            av._runtime.tick_compose_to_size(buf, -1, 10, 4)
        n = await emit(av, buf, ticks_emitted=9, eos_padding=True, tail_total=12)
        return n, out_items(av)

    n, frames = arun(main())
    assert n == 3 and [f.frame_index for f in frames] == [9, 10, 11]
    assert [f.end_of_speech for f in frames] == [False, False, True]


def test_resized_tail_without_total_is_a_programming_error(tmp_path):
    async def main():
        av = await started(tmp_path, output_size=(10, 4))
        with pytest.raises(AssertionError):
            await emit(av, f32(SPT * 4), eos_padding=True)

    arun(main())


def test_runtime_out_of_ticks_ends_the_call_quietly_without_a_flag(tmp_path):
    async def main():
        av = await started(tmp_path, output_size=(10, 4))
        buf = f32(SPT * 2)  # the runtime has 2 ticks; the tail wants 4
        n = await emit(av, buf, eos_padding=True, tail_total=4)
        return n, out_items(av)

    n, frames = arun(main())
    assert n == 2 and not any(f.end_of_speech for f in frames)


def test_native_tail_flags_the_last_ready_picture(tmp_path):
    async def main():
        av = await started(tmp_path, lookahead=2)
        n = await emit(av, f32(SPT * 6), eos_padding=True, tail_total=6)  # 4 ready of 6
        return n, out_items(av)

    n, frames = arun(main())
    assert n == 4 and [f.end_of_speech for f in frames] == [False, False, False, True]


@pytest.mark.parametrize("event, goes_out", [("_stop_event", True), ("_interrupt_event", False)])
def test_an_event_set_during_a_pull_ends_the_call_after_that_tick(tmp_path, event, goes_out):
    # A stop lets the tick in hand go out; after a barge-in nothing of the
    # abandoned utterance does.
    async def main():
        av = await started(tmp_path, lookahead=0)
        pull = av._runtime.pull_frame

        def pull_and_signal(c):
            getattr(av, event).set()
            return pull(c)

        av._runtime.pull_frame = pull_and_signal
        n = await emit(av, f32(SPT * 8))
        return n, out_items(av)

    n, frames = arun(main())
    assert n == 1 and len(frames) == int(goes_out)


def test_a_result_that_is_not_a_pair_is_an_error(tmp_path):
    async def main():
        av = await started(tmp_path, lookahead=0)
        av._runtime.pull_frame = lambda c: np.zeros((2, 8, 3), np.uint8)  # two rows, not a pair
        with pytest.raises(ValueError, match="pair"):
            await emit(av, f32(SPT * 8))

    arun(main())


@pytest.mark.parametrize("unpushed, pushes", [(60000, [25600, 25600, 8800]), (25600, [25600])])
def test_o2_runtime_gets_its_backlog_in_slices(tmp_path, unpushed, pushes):
    async def main():
        av = await started(tmp_path, engine="ondrel2", lookahead=0)
        av._playout = asyncio.Queue()
        sizes = []
        push = av._runtime.push_audio

        def logged(x):
            sizes.append(len(x))
            push(x)

        av._runtime.push_audio = logged
        n = await emit(av, f32(unpushed))
        frames = out_items(av)
        return sizes, n, frames

    sizes, n, frames = arun(main())
    assert sizes == pushes
    assert n == unpushed // SPT - 3 and [f.frame_index for f in frames] == list(range(n))


def test_o2_push_timing(tmp_path, monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(A, "_now", clock)

    async def main():
        av = await started(tmp_path, engine="ondrel2", lookahead=0, chunk_frames=[5])
        av._playout = asyncio.Queue()
        push = av._runtime.push_audio
        durations = iter([0.4, 0.01, 0.3, 0.2])

        def slow(x):
            clock.advance(next(durations))
            push(x)

        av._runtime.push_audio = slow
        seen = []
        buf = np.zeros(0, np.float32)
        # 5 ticks: a chunk; 2 ticks: none ready; 5 ticks: a chunk; 5 more: a chunk.
        for ticks in (5, 2, 5, 5):
            buf = np.concatenate([buf, f32(SPT * ticks)])
            await emit(av, buf, ticks_emitted=0, eos_padding=False)
            seen.append((av._o2_r0, getattr(av, "_o2_steady_s", None)))
        return seen

    seen = arun(main())
    assert seen[0][0] == pytest.approx(0.4) and seen[0][1] is None
    assert seen[1] == seen[0]  # no more pictures after it: not counted
    assert seen[2][1] == pytest.approx(0.3)
    assert seen[3][1] == pytest.approx(0.27)


def test_v2_drain_gives_up_after_a_stall(tmp_path, monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(A, "_now", clock)

    async def main():
        av = await started(tmp_path, engine="pellar2-light", lookahead=0)
        calls = []

        def stuck():
            calls.append("end")
            raise RuntimeError("cannot")

        av._runtime.end_utterance = stuck
        av._runtime.ticks_available = lambda: 0  # nothing more ever comes

        real_sleep = asyncio.sleep

        async def sleep(s):
            clock.advance(s)
            await real_sleep(0)

        monkeypatch.setattr(asyncio, "sleep", sleep)
        n = await av._drain_v2_tail(rt=av._runtime, pcm_buf=f32(SPT * 20), spt=SPT, ticks_emitted=0, tail_total=4, message_id="m")
        return n, calls, clock.t

    n, calls, t = arun(main())
    assert n == 0 and calls == ["end"]  # the failed end_utterance does not stop the drain
    assert 1002.0 < t < 1002.2  # polled once a frame period until 2 s had passed


def test_v2_drain_renders_the_held_back_ticks_without_a_flag(tmp_path):
    async def main():
        av = await started(tmp_path, engine="pellar2-light", lookahead=3)
        buf = f32(SPT * 20)  # 4 ticks of audio and 16 of pad
        n = await av._drain_v2_tail(rt=av._runtime, pcm_buf=buf, spt=SPT, ticks_emitted=0, tail_total=4, message_id="m")
        return n, out_items(av)

    n, frames = arun(main())
    assert n == 4 and [f.frame_index for f in frames] == [0, 1, 2, 3]
    assert not any(f.end_of_speech for f in frames)
