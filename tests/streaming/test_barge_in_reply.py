"""A barge-in followed at once by the next reply, as a voice agent does it: the
reply is rendered whole, whatever the stream kind, and nothing of the
abandoned utterance comes out after `interrupt()` has returned."""
import asyncio

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.streaming import pcm, tick_audio_reference

from orvane._avatar import AsyncAvatar

PIECE = 1600  # 100 ms at 16 kHz


def arun(coro):
    return asyncio.run(coro)


def is_output_of_an_utterance(f):
    # Idle, underrun and resting frames carry no message id and close nothing.
    return f.source_message_id is not None or f.end_of_speech


async def barge_in_then_reply(path, output_size, reply_pieces, delay, spt):
    av = await AsyncAvatar.create(model_path=path, output_size=output_size)
    seen = []  # (after the barge-in?, frame)
    state = {"after": False}

    async def consume():
        async for f in av.run():
            if is_output_of_an_utterance(f):
                seen.append((state["after"], f))

    consumer = asyncio.ensure_future(consume())
    speech = pcm(32000, seed=1)  # 2 s, streamed in 100 ms pieces that never end the utterance
    for i in range(0, speech.size, PIECE):
        await av.push_audio(speech[i : i + PIECE].tobytes(), 16000, last_chunk=False)
    for _ in range(500):  # the interrupted utterance is on its way out...
        if seen and av._in_queue.empty():
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.3)  # ...and the producer, done with what it could render, waits for more speech
    old_ids = {f.source_message_id for _, f in seen}
    assert len(old_ids) == 1  # the interrupted utterance was on its way

    av.interrupt()
    state["after"] = True
    await asyncio.sleep(delay)
    reply = pcm(16000, seed=2)  # 1 s
    cut = [0, reply.size] if reply_pieces == 1 else [0, 6400, reply.size]
    for a, b in zip(cut, cut[1:]):
        await av.push_audio(reply[a:b].tobytes(), 16000, last_chunk=b == reply.size)

    def reply_closed():
        return any(after and f.end_of_speech and f.source_message_id not in old_ids for after, f in seen)

    for _ in range(1000):
        if reply_closed():
            break
        await asyncio.sleep(0.01)
    consumer.cancel()
    await asyncio.gather(consumer, return_exceptions=True)
    await av.shutdown()
    after = [f for was_after, f in seen if was_after]
    return old_ids, after, reply


@pytest.mark.parametrize(
    "kind, engine, output_size, spt, reply_pieces, delay",
    [
        ("resized", None, (10, 4), 640, 1, 0.0),
        ("resized", None, (10, 4), 640, 2, 0.3),
        ("native", None, None, 640, 1, 0.0),
        ("native", None, None, 640, 2, 0.0),
        ("version 2", "pellar2-light", None, 640, 1, 0.0),
        ("version 2 resized", "pellar2-light", (10, 4), 640, 2, 0.0),
        ("o2", "ondrel2", None, 800, 1, 0.0),
        ("o2", "ondrel2", None, 800, 2, 0.0),
    ],
)
def test_the_reply_after_a_barge_in_is_rendered_whole(tmp_path, kind, engine, output_size, spt, reply_pieces, delay):
    chunks = [21, 32] if engine == "ondrel2" else None
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=spt, engine=engine, chunk_frames=chunks)
    old_ids, after, reply = arun(barge_in_then_reply(path, output_size, reply_pieces, delay, spt))

    stale = [f for f in after if f.source_message_id in old_ids]
    # Nothing of the abandoned utterance comes out after the barge-in.
    assert not stale, kind
    fresh = [f for f in after if f.source_message_id not in old_ids]
    assert fresh, f"{kind}: no frame of the reply"
    assert {f.source_message_id for f in fresh} == {fresh[0].source_message_id}
    data = [f for f in fresh if f.bgr_image is not None]
    n = -(-reply.size // spt)
    assert [f.frame_index for f in data] == list(range(n)), kind
    for i, f in enumerate(data):
        np.testing.assert_array_equal(f.audio_chunk.data, tick_audio_reference(reply, i, spt))
    assert fresh[-1].end_of_speech and sum(f.end_of_speech for f in fresh) == 1


class Sink:
    """An audio sink that has played everything it was given: a picture held
    for sync is due at once, at the consumer's next step."""

    queued_duration = 0.0


FLOWING = [
    # kind, engine, output size, samples per tick, chunk sizes, seconds a frame takes the consumer
    ("native", None, None, 640, None, 0.005),
    ("resized", None, (10, 4), 640, None, 0.005),
    ("version 2", "pellar2-light", None, 640, None, 0.005),
    ("version 2 resized", "pellar2-light", (10, 4), 640, None, 0.005),
    # Slower than the clock's 20 frames a second, so that the clock waits
    # with a frame for room in the output queue when the barge-in comes.
    ("o2", "ondrel2", None, 800, [21, 32], 0.06),
    ("chunked resized", "ondrel2", (10, 4), 800, [21, 32], 0.005),
]


async def barge_in_while_frames_flow(path, output_size, spt, pace, sync, taken_before):
    av = await AsyncAvatar.create(model_path=path, output_size=output_size)
    if sync:
        av.sync_to(Sink())
    it = av.run()
    speech = pcm(80 * spt, seed=7)  # longer than what goes out before the barge-in
    await av.push_audio(speech.tobytes(), 16000, last_chunk=True)
    reply = pcm(12 * spt + 100, seed=8)
    old_id, taken, after = None, 0, []
    try:
        while True:
            f = await asyncio.wait_for(it.__anext__(), 10)
            if old_id is None and f.source_message_id is not None:
                old_id = f.source_message_id
            if f.source_message_id == old_id and f.audio_chunk is not None:
                taken += 1
            # The consumer barges in at once on the frame just taken, as a
            # plugin does: with sync on, that is the voice of a frame whose
            # picture has not been handed out yet.
            if taken >= taken_before:
                break
            await asyncio.sleep(pace)
        av.interrupt()
        await av.push_audio(reply.tobytes(), 16000, last_chunk=True)
        closed = False
        while True:
            try:
                f = await asyncio.wait_for(it.__anext__(), 2.0 if not closed else 0.3)
            except asyncio.TimeoutError:
                if closed:
                    break  # the reply has ended and its held pictures are out
                raise
            if closed and f.source_message_id is None:
                break  # idle again: everything of the reply is out
            after.append(f)
            closed = closed or (f.end_of_speech and f.source_message_id not in (None, old_id))
            await asyncio.sleep(pace)
    finally:
        await av.shutdown()
    return old_id, after, reply


@pytest.mark.parametrize("sync", [False, True], ids=["plain", "sync"])
@pytest.mark.parametrize("kind, engine, output_size, spt, chunks, pace", FLOWING, ids=[k[0] for k in FLOWING])
def test_nothing_of_the_old_utterance_after_a_barge_in_while_frames_flow(
    tmp_path, kind, engine, output_size, spt, chunks, pace, sync
):
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=spt, engine=engine, chunk_frames=chunks)
    for taken_before in (3, 8):
        old_id, after, reply = arun(barge_in_while_frames_flow(path, output_size, spt, pace, sync, taken_before))
        stale = [f.frame_index for f in after if f.source_message_id == old_id]
        assert not stale, f"{kind}: frames {stale} of the old utterance after interrupt() returned"
        fresh = [f for f in after if f.source_message_id is not None]
        assert fresh and {f.source_message_id for f in fresh} == {fresh[0].source_message_id}
        voiced = [f for f in fresh if f.audio_chunk is not None]
        n = -(-reply.size // spt)
        assert [f.frame_index for f in voiced] == list(range(n)), kind
        for i, f in enumerate(voiced):
            np.testing.assert_array_equal(f.audio_chunk.data, tick_audio_reference(reply, i, spt))
        pictures = [f.frame_index for f in fresh if f.bgr_image is not None]
        assert pictures == list(range(n)), kind  # with sync, each picture after its voice
        assert sum(f.end_of_speech for f in fresh) == 1
