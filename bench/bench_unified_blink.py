"""Cost of the stream blink model per video frame: add + pop of blocks of frames,
native against the plain numpy model of the tests, on the same fit and seeds.

The model runs once per rendered block, so its cost per frame should stay far
below the 40 ms a frame lasts at 25 frames per second.

    PYTHONPATH=python:build/<name>/python python bench/bench_unified_blink.py [--frames 5000] [--block 25]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import blink_reference as ref  # noqa: E402
from orvane._p2u import host  # noqa: E402


def run(model, blocks, EYE4) -> float:
    t0 = time.perf_counter()
    for rows, fp, fe in blocks:
        model.add(rows, fp, fe)
        model.pop(EYE4)
    return time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=5000)
    ap.add_argument("--block", type=int, default=25)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    g = ref.make_fit(rng, b=-1.5)
    e_img, P = ref.make_eye_bank(rng)
    d, c = ref.make_eyelid(rng, P)
    EYE4 = np.arange(40, 52)
    n = args.frames // args.block
    blocks = [(ref.motion_rows(rng, args.block), rng.normal(size=args.block), rng.normal(size=args.block))
              for _ in range(n)]
    frames = n * args.block

    for name, cls, emap, noise in (
        ("native E3COpen", host.E3COpen, host.EyeMap(e_img, P), host.AR2Noise(g.res, 5)),
        ("numpy model", ref.E3COpenRef, ref.EyeMapRef(e_img, P), ref.AR2NoiseRef(g.res, 5)),
    ):
        m = cls(g, emap, P, d, c, 1, 0.0, noise)
        dt = run(m, blocks, EYE4)
        print(f"{name:16s} {frames} frames in blocks of {args.block}: {dt * 1e6 / frames:8.1f} us/frame, "
              f"{m.n_on} blinks")


if __name__ == "__main__":
    main()
