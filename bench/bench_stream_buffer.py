"""Cost of a long utterance in the streaming producer, and how long the event
loop stalls per frame of a stream at the output size.

1. Utterance buffer: one utterance pushed in 20 ms pieces. Before: the buffer
   copied whole on every push (reproduced here with numpy). Now: the native
   growable buffer. Reported per minute of the utterance: microseconds per push
   and CPU seconds per minute of speech, and their ratio.
2. Loop stall: a heartbeat task asks the event loop for 1 ms sleeps while a
   resized stream (416 x 720 model, 1280 x 720 output) renders an utterance on
   the first-generation stand-in; every lateness of the heartbeat is a stall of
   the loop. Before: each tick composed on the event loop (reproduced by a
   subclass). Now: composed on the engine worker; and a version-2 stream,
   whose pictures are pulled and fitted on the engine worker.

    PYTHONPATH=python:build/wheel/python taskset -c 0,1 python bench/bench_stream_buffer.py [--minutes 8] [--seconds 10]
"""
import argparse
import asyncio
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import local_avatars as la  # noqa: E402

from orvane._avatar import AsyncAvatar  # noqa: E402
from orvane._avatar_core import PcmBuffer  # noqa: E402
from orvane._models import INT16_MAX  # noqa: E402

RATE = 16000
PIECE = 320  # 20 ms
PUSHES_PER_MINUTE = 60 * RATE // PIECE
SCALE = float(INT16_MAX)


def old_push(buf, piece):
    # What each push used to cost: a new buffer holding the old one and the piece.
    return np.concatenate((buf, piece.astype(np.float32) / np.float32(SCALE)))


def buffer_table(minutes):
    rng = np.random.default_rng(0)
    piece = rng.integers(-20000, 20000, PIECE).astype(np.int16)
    # Now: the whole utterance through the growable buffer, timed minute by minute.
    buf = PcmBuffer()
    new_per_push = []
    for _ in range(minutes):
        t = time.perf_counter()
        for _ in range(PUSHES_PER_MINUTE):
            buf.append_i16(piece, SCALE)
        new_per_push.append((time.perf_counter() - t) / PUSHES_PER_MINUTE)
    # Before: the cost of a push depends only on what the buffer holds, so a
    # sample of pushes at the start of each minute stands for that minute.
    print("utterance buffer, 20 ms pieces")
    print(f"{'minute':>6}  {'before us/push':>14}  {'now us/push':>11}  {'before s/min':>12}  {'now s/min':>9}  {'before/now':>10}")
    for m in range(1, minutes + 1):
        if m in (1, 2) or m % 2 == 0 or m == minutes:
            held = np.zeros((m - 1) * PUSHES_PER_MINUTE * PIECE, np.float32)
            reps = 30
            t = time.perf_counter()
            for _ in range(reps):
                old_push(held, piece)
            old = (time.perf_counter() - t) / reps
            new = new_per_push[m - 1]
            print(
                f"{m:>6}  {old * 1e6:>14.1f}  {new * 1e6:>11.2f}  {old * PUSHES_PER_MINUTE:>12.2f}"
                f"  {new * PUSHES_PER_MINUTE:>9.4f}  {old / new:>10.0f}"
            )


class ComposeOnLoop(AsyncAvatar):
    """Composes each tick on the event loop thread, as the producer used to."""

    async def _engine(self, fn, *args):
        if getattr(fn, "__name__", "") == "tick_compose_to_size":
            return fn(*args)
        return await super()._engine(fn, *args)


async def stalls(cls, path, seconds):
    av = await cls.create(model_path=path, output_size=(1280, 720), output_buffer_size=6)
    lags = []
    running = True

    async def heartbeat():
        while running:
            t = time.perf_counter()
            await asyncio.sleep(0.001)
            lags.append(time.perf_counter() - t - 0.001)

    beat = asyncio.ensure_future(heartbeat())
    pcm = np.random.default_rng(1).integers(-20000, 20000, int(RATE * seconds)).astype(np.int16)
    it = av.run()
    for i in range(0, pcm.size, PIECE):
        await av.push_audio(pcm[i : i + PIECE].tobytes(), RATE, last_chunk=i + PIECE >= pcm.size)
    frames = 0
    t0 = time.perf_counter()
    async for f in it:
        frames += f.bgr_image is not None
        if f.end_of_speech:
            break
    dt = time.perf_counter() - t0
    running = False
    await beat
    await av.shutdown()
    return np.array(lags) * 1e3, frames, dt


def stall_table(seconds):
    with tempfile.TemporaryDirectory() as d:
        plain = la.pellar1_avatar(Path(d) / "p", width=416, height=720, samples_per_tick=640)
        v2 = la.pellar1_avatar(Path(d) / "v", width=416, height=720, samples_per_tick=640, engine="pellar2-light")
        print(f"\nevent-loop stalls while a resized stream renders {seconds:.0f} s of speech (ms)")
        print(f"{'road':<40}  {'p50':>6}  {'p99':>6}  {'max':>6}  {'frames/s':>8}")
        rows = [
            ("before: composed on the loop", ComposeOnLoop, plain),
            ("now: composed on the engine worker", AsyncAvatar, plain),
            ("now: version 2, pulled, fitted off the loop", AsyncAvatar, v2),
        ]
        p99 = {}
        for label, cls, path in rows:
            lags, frames, dt = asyncio.run(stalls(cls, path, seconds))
            p99[label] = np.percentile(lags, 99)
            print(
                f"{label:<40}  {np.percentile(lags, 50):>6.2f}  {p99[label]:>6.2f}  {lags.max():>6.2f}"
                f"  {frames / dt:>8.1f}"
            )
        before = p99[rows[0][0]]
        for label, _, _ in rows[1:]:
            print(f"p99 stall, before / {label[5:]}: {before / p99[label]:.1f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    buffer_table(args.minutes)
    stall_table(args.seconds)


if __name__ == "__main__":
    main()
