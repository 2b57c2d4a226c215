"""A barge-in followed at once by the next reply, as a voice agent does it: the
reply is rendered whole, whatever the stream kind, and nothing of the
abandoned utterance closes after the barge-in."""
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
    # Only a tick already being rendered at the barge-in may still come out;
    # the abandoned utterance is never closed afterwards.
    assert len(stale) <= 1 and not any(f.end_of_speech for f in stale), kind
    fresh = [f for f in after if f.source_message_id not in old_ids]
    assert fresh, f"{kind}: no frame of the reply"
    assert {f.source_message_id for f in fresh} == {fresh[0].source_message_id}
    data = [f for f in fresh if f.bgr_image is not None]
    n = -(-reply.size // spt)
    assert [f.frame_index for f in data] == list(range(n)), kind
    for i, f in enumerate(data):
        np.testing.assert_array_equal(f.audio_chunk.data, tick_audio_reference(reply, i, spt))
    assert fresh[-1].end_of_speech and sum(f.end_of_speech for f in fresh) == 1
