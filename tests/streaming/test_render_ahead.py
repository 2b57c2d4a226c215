"""Production runs ahead of a consumer that takes frames at its own pace.

A voice agent takes one frame per tick. The producer must not wait for it
before it feeds the engine the speech that has come: an engine that renders
in chunks would start each chunk only once the last one had been shown, and
the voice would stop between chunks. Nor may it render a long utterance all
at once. These tests hold the consumer still and count what was made."""
import asyncio
import time

import numpy as np
import pytest

from fixtures import local_avatars as la
from fixtures.paced import TTS_RATE, PacedConsumer, push_as_spoken
from fixtures.streaming import pcm, tick_audio_reference

from orvane import _avatar_core as C
from orvane._avatar import AsyncAvatar
from orvane._models import AudioChunk, VideoControl


def arun(coro):
    return asyncio.run(coro)


async def settle(av, done, limit=10.0):
    """Waits, at most `limit` seconds, until `done()`; the counts asserted
    afterwards do not depend on how long that took."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not done() and loop.time() < end:
        await asyncio.sleep(0.01)


def speech_frames_waiting(av):
    """Frames of an utterance made and not yet taken: in the output queue, or
    held on their way to it."""
    queued = [f for f in list(av._out_queue._queue) if getattr(f, "source_message_id", None) is not None]
    return len(queued) + av._producer.held()


async def push_pieces(av, samples, piece, rate=16000):
    # As controls of one utterance that goes on; without the arrival
    # bookkeeping of push_audio, so that a chunked stream's start does not
    # depend on when the pieces came.
    for i in range(0, samples.size, piece):
        chunk = AudioChunk(data=samples[i : i + piece], sample_rate=rate)
        await av.push(VideoControl(audio=chunk, message_id="u"))


KINDS = [
    # kind, engine, output size, samples per tick, chunk sizes, frames made of 40 ticks
    ("native", None, None, 640, None, 37),  # 40 ticks less the 3 held back
    ("version 2", "pellar2-light", None, 640, None, 37),
    ("version 2 resized", "pellar2-light", (10, 4), 640, None, 37),
    ("o2", "ondrel2", None, 800, [21, 32], 21),  # the engine's first chunk
    ("chunked resized", "ondrel2", (10, 4), 800, [21, 32], 21),
]


@pytest.mark.parametrize("kind, engine, size, spt, chunks, made", KINDS, ids=[k[0] for k in KINDS])
def test_the_engine_is_fed_while_the_consumer_takes_nothing(tmp_path, kind, engine, size, spt, chunks, made):
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=spt, engine=engine, chunk_frames=chunks)
    speech = pcm(40 * spt, seed=3)

    async def main():
        av = await AsyncAvatar.create(model_path=path, output_size=size)
        try:
            await av._ensure_running()  # a stream whose consumer takes nothing yet
            await push_pieces(av, speech, spt // 2)
            await settle(
                av,
                lambda: av._in_queue.empty() and av._stream_pushed == speech.size and speech_frames_waiting(av) >= made,
            )
            await asyncio.sleep(0.05)  # nothing more is made of it
            return av._stream_pushed, speech_frames_waiting(av)
        finally:
            await av.shutdown()

    fed, waiting = arun(main())
    assert fed == speech.size, f"{kind}: the engine got {fed} of {speech.size} samples"
    assert waiting == made, kind


def test_a_long_utterance_pushed_at_once_is_rendered_as_it_is_taken(tmp_path):
    spt = 800
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=spt, engine="ondrel2", chunk_frames=[21, 32])
    ticks = 400  # 20 s
    speech = pcm(ticks * spt, seed=4)

    async def main():
        av = await AsyncAvatar.create(model_path=path, output_size=(10, 4))
        bound = C.render_ahead_ticks(av.fps)
        it = av.run()
        await av.push(VideoControl(audio=AudioChunk(data=speech, sample_rate=16000, last_chunk=True), message_id="u"))
        first = await asyncio.wait_for(it.__anext__(), 10)
        # One frame taken: production goes on until it holds its bound.
        await settle(av, lambda: av._producer.held() >= bound)
        held, fed = av._producer.held(), av._stream_pushed
        frames = [first]
        while not frames[-1].end_of_speech:
            frames.append(await asyncio.wait_for(it.__anext__(), 10))
        await av.shutdown()
        return bound, held, fed, frames

    bound, held, fed, frames = arun(main())
    assert held == bound
    # The engine was given the speech of the frames made (one taken, six in
    # the output queue, the rest held) and at most two slices beyond them:
    # the one whose pictures were going out and the next. Not the utterance.
    assert fed <= (1 + 6 + held) * spt + 2 * C.O2_FEED_SLICE_SAMPLES < speech.size // 3
    data = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in data] == list(range(ticks))
    for i in (0, 1, ticks // 2, ticks - 1):
        np.testing.assert_array_equal(data[i].audio_chunk.data, tick_audio_reference(speech, i, spt))
    assert all(f.bgr_image.shape == (4, 10, 3) for f in data)
    assert frames[-1].bgr_image is None and frames[-1].frame_index == ticks  # a version-2 tail's marker


def test_a_chunked_stream_at_an_output_size_starts_once_its_next_chunk_is_in_hand(tmp_path):
    # Its first chunk alone would be shown before the next one is rendered:
    # the stream holds it until it has the clock's preroll (or the end).
    spt = 800
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=spt, engine="ondrel2", chunk_frames=[21, 32])
    speech = pcm(60 * spt, seed=5)

    async def main():
        av = await AsyncAvatar.create(model_path=path, output_size=(10, 4))
        it = av.run()
        first = asyncio.ensure_future(it.__anext__())
        await push_pieces(av, speech[: 30 * spt], spt)  # the first chunk's 21 pictures, not the next
        await settle(av, lambda: av._in_queue.empty() and av._producer.held() == 21)
        held_back = not first.done() and av._producer.held() == 21
        await push_pieces(av, speech[30 * spt :], spt)  # the second chunk: 53 pictures in all
        f = await asyncio.wait_for(first, 10)
        await av.shutdown()
        return held_back, f

    held_back, f = arun(main())
    assert held_back
    assert f.frame_index == 0 and f.source_message_id == "u"


class SlowRender:
    """The native runtime, taking `per_frame` seconds of the engine worker's
    time for each picture a push makes ready, as a real model renders."""

    def __init__(self, rt, per_frame):
        self._rt, self._per_frame = rt, per_frame

    def __getattr__(self, name):
        return getattr(self._rt, name)

    def push_audio(self, samples):
        had = int(self._rt.ticks_available())
        result = self._rt.push_audio(samples)
        time.sleep(self._per_frame * (int(self._rt.ticks_available()) - had))
        return result


@pytest.mark.parametrize("size", [(10, 4), None], ids=["resized", "own size (clock)"])
def test_a_consumer_taking_one_frame_per_tick_hears_no_gap(tmp_path, size):
    # Speech pushed as a voice makes it (20 ms pieces at 24 kHz, in real
    # time), a chunked engine that takes 40% of real time to render, and a
    # consumer that takes one frame every 50 ms and plays its voice. Were each
    # chunk rendered only once the one before had been taken, the voice would
    # stop for most of a render at every chunk.
    path = la.pellar1_avatar(tmp_path / "m", samples_per_tick=800, engine="ondrel2", chunk_frames=[21, 32])
    seconds = 8.0
    voice = (np.random.default_rng(6).standard_normal(int(seconds * TTS_RATE)) * 3000).astype("<i2").tobytes()

    async def main():
        av = await AsyncAvatar.create(model_path=path, output_size=size)
        slow = lambda rt: SlowRender(rt, 0.02)  # noqa: E731
        fresh = av._fresh_runtime
        av._fresh_runtime = lambda fx: slow(fresh(fx))
        if av._runtime is not None:
            av._runtime = slow(av._runtime)
        c = PacedConsumer(av, 1.0 / av.fps)
        consumer = asyncio.create_task(c.consume())
        await push_as_spoken(av, voice)
        await asyncio.wait_for(consumer, 30)
        await av.shutdown()
        return c

    c = arun(main())
    assert len(c.speech) == int(seconds * 20)
    # A busy test machine may wake the consumer a little late now and then;
    # a chunk rendered behind playback is a third of a second of silence.
    assert sum(c.gaps) <= 0.1, c.gaps
    assert c.fps_while_speaking() >= 19.5
    assert max(abs(o) for o in c.offsets()) <= 0.05
