"""Frame production overhead of the streaming runtime.

Renders utterances on the first-generation runtime stand-in (whose own work
is small) and reports frames per second through the producer, per stream
kind, and the ratio to the model's real-time frame rate: how much headroom
the asyncio shell, the engine worker and the tick arithmetic leave for the
engine itself.

    PYTHONPATH=python:build/<name>/python python bench/bench_stream_production.py [--seconds 20]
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


async def one(path, output_size, seconds):
    av = await AsyncAvatar.create(model_path=path, output_size=output_size, output_buffer_size=64)
    pcm = (np.random.default_rng(0).integers(-20000, 20000, int(16000 * seconds))).astype(np.int16)
    it = av.run()
    t0 = time.perf_counter()
    # The speech in 100 ms pieces, as a voice agent streams it.
    step = 1600
    for i in range(0, len(pcm), step):
        await av.push_audio(pcm[i : i + step].tobytes(), 16000, last_chunk=i + step >= len(pcm))
    frames = 0
    async for f in it:
        if f.source_message_id is None and not f.end_of_speech:
            continue  # idle frame
        frames += 1
        if f.end_of_speech:
            break
    dt = time.perf_counter() - t0
    fps = av.fps
    await av.shutdown()
    return frames, dt, fps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        for label, engine, size, out in [
            ("native", None, (416, 720), None),
            ("resized", None, (416, 720), (1280, 720)),
            ("version 2", "pellar2-light", (416, 720), None),
        ]:
            path = la.pellar1_avatar(Path(d) / label.replace(" ", "_"), width=size[0], height=size[1],
                                     samples_per_tick=640, engine=engine)
            frames, dt, fps = asyncio.run(one(path, out, args.seconds))
            rate = frames / dt
            print(f"{label:10s} {frames:5d} frames in {dt:6.2f} s: {rate:8.1f} frames/s, {rate / fps:6.1f}x real time")


if __name__ == "__main__":
    main()
