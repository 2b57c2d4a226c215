"""The audio-arrival window, as push_audio, flush and interrupt keep it."""
import pytest

from fixtures.streaming import FakeClock

import orvane._avatar as A
from orvane._avatar import AsyncAvatar

ABSENT = object()


def state(av):
    return tuple(getattr(av, n, ABSENT) for n in ("_arr_t0", "_arr_s", "_arr_done", "_arr_t_end"))


# Each step: (method, argument or None, clock advance before it); then the state.
CASES = {
    "first_piece_opens": ([("note", 0.5)], (1000.0, 0.5, False, ABSENT)),
    "negative_opens_empty": ([("note", -1.0)], (1000.0, 0.0, False, ABSENT)),
    "nan_adds_nothing": ([("note", 0.2), ("note", float("nan"))], (1000.0, 0.2, False, ABSENT)),
    "negative_on_open_window": ([("note", 0.2), ("note", -1.0)], (1000.0, 0.2, False, ABSENT)),
    "pieces_then_end": ([("note", 0.2), ("note", 0.3), ("ended", None)], (1000.0, 0.5, True, 1002.0)),
    "second_end_keeps_stamp": ([("note", 0.2), ("ended", None), ("ended", None)], (1000.0, 0.2, True, 1001.0)),
    "ended_window_reopens": ([("note", 0.2), ("ended", None), ("note", 0.1)], (1002.0, 0.1, False, 1001.0)),
    "dropped_on_new_object": ([("dropped", None)], (None, 0.0, False, ABSENT)),
    "dropped_then_ended": ([("note", 0.4), ("dropped", None), ("ended", None)], (None, 0.0, True, 1002.0)),
}


@pytest.mark.parametrize("steps, expect", list(CASES.values()), ids=list(CASES))
def test_window(monkeypatch, steps, expect):
    clock = FakeClock()
    monkeypatch.setattr(A, "_now", clock)
    av = AsyncAvatar()
    for i, (op, arg) in enumerate(steps):
        if i:
            clock.advance(1.0)
        if op == "note":
            av._note_arrival(arg)
        elif op == "ended":
            av._arrival_ended()
        else:
            av._arrival_dropped()
    assert state(av) == expect


def test_push_audio_and_flush_keep_the_window(monkeypatch):
    import asyncio

    clock = FakeClock()
    monkeypatch.setattr(A, "_now", clock)

    async def main():
        av = AsyncAvatar()
        await av.push_audio(b"\0" * 16000, 16000, last_chunk=False)
        clock.advance(0.25)
        await av.push_audio(b"\0" * 8000, 8000, last_chunk=False)
        clock.advance(0.25)
        await av.flush()
        return state(av)

    assert asyncio.run(main()) == (1000.0, 1.0, True, 1000.5)
