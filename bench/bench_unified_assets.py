"""Cost of the unified renderer's asset objects against plain numpy.

Cone planes of a 512 x 512 source (once per identity), the identity load as a
whole, and bank retrieval over a block of frames, each next to the numpy
version of the same arithmetic, with the ratio.  Run against a build tree:

    PYTHONPATH=python:build/<name>/python python bench/bench_unified_assets.py [--reps 20]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import unified_pack as up  # noqa: E402
from fixtures.unified_refs import cone_reference as cone_np  # noqa: E402
from orvane._p2u import host  # noqa: E402


def retr_np(Kb, sd, hyst, keys, prev=None):
    D = np.linalg.norm((keys[:, None, :] - Kb[None]) / sd, axis=-1)
    out = []
    for t in range(len(keys)):
        best = int(np.argmin(D[t]))
        if prev is not None and D[t, prev] <= D[t, best] / hyst:
            best = prev
        out.append(best)
        prev = best
    return np.array(out, np.int64)


def timed(fn, reps):
    fn()
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - t0) / reps * 1e3


def row(name, ours, ref):
    print(f"{name:<34} {ours:9.3f} ms   numpy {ref:9.3f} ms   ratio {ref / ours:6.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(0)

    src = rng.standard_normal((1, 3, 512, 512)).astype(np.float32)
    assert np.array_equal(host.cone(src), cone_np(src))
    row("cone 1x3x512x512", timed(lambda: host.cone(src), args.reps),
        timed(lambda: cone_np(src), args.reps))

    with tempfile.TemporaryDirectory() as d:
        path = up.write_identity(Path(d) / "id.npz", nb=64)
        row("Identity load vs bare archive read", timed(lambda: host.Identity(path, None), args.reps),
            timed(lambda: up.load_npz(path), args.reps))

    Kb = rng.standard_normal((256, 24))
    sd = rng.random(24) + 0.5
    idn = type("I", (), dict(bank_key=Kb, bank_proj=None, bank_mu=None, bank_sd=sd))()
    keys = rng.standard_normal((48, 24))
    r = host.Retr(idn)
    row("Retr 48 frames x 256 entries x 24", timed(lambda: r(keys), args.reps),
        timed(lambda: retr_np(Kb, sd, 0.85, keys), args.reps))


if __name__ == "__main__":
    main()
