"""Throughput of the unified engine on the test avatar.

Renders a clip through `P2UEngine.frames` and prints frames per second against
the 25 fps the video plays at, with the share of the time spent in
`Renderer.run` (the rest is the encoder, the motion models, the eye model,
`compose` and the engine's own wiring).  The graphs are the tiny test graphs,
so the figures show the engine's and the renderer's own cost.  Run against a
build tree:

    PYTHONPATH=python:build/<name>/python python bench/bench_unified_engine.py [--seconds 10] [--pieces 1]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import unified_pack as up  # noqa: E402
from orvane._p2u.engine import P2UEngine  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--pieces", type=int, default=1, help="split the clip into this many pieces")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        up.write_pack(os.path.join(tmp, "pack"))
        up.write_identity(os.path.join(tmp, "identity.npz"))
        with open(os.path.join(tmp, "manifest.json"), "w") as f:
            json.dump({"engine": "pellar2-unified"}, f)
        t0 = time.perf_counter()
        eng = P2UEngine(tmp)
        t_open = time.perf_counter() - t0
        n = int(args.seconds * 16000)
        t = np.arange(n) / 16000
        pcm = (0.4 * np.sin(2 * np.pi * 180 * t) * 32767).astype("<i2").tobytes()
        cuts = np.linspace(0, len(pcm) // 2, args.pieces + 1).astype(int) * 2
        pieces = [pcm[a:b] for a, b in zip(cuts, cuts[1:])]

        ren = eng._ren
        spent = [0.0]
        run = ren.run

        class Timed:
            def __getattr__(self, name):
                return getattr(ren, name)

            def run(self, feeds):
                s = time.perf_counter()
                try:
                    return run(feeds)
                finally:
                    spent[0] += time.perf_counter() - s

        eng._ren = Timed()
        t0 = time.perf_counter()
        count = sum(1 for _ in eng.frames(iter(pieces)))
        dt = time.perf_counter() - t0
        eng.close()
    print(f"open: {t_open * 1e3:.1f} ms")
    print(f"render: {count} frames in {dt:.2f} s = {count / dt:.1f} fps "
          f"({count / dt / 25:.2f} x real time); Renderer.run {100 * spent[0] / dt:.0f} % of it")


if __name__ == "__main__":
    main()
