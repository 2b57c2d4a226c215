"""Cost of the unified renderer's composition stage.

Per block of frames: `Renderer.run` as a whole next to its two graphs alone
(the rest is the warp, the grid resizes, the pastes and the byte conversion),
and per frame the cone warp and one crop paste; `compose` per block.  The
graphs are the tiny test graphs, so the figures show the stage's own cost.
Run against a build tree:

    PYTHONPATH=python:build/<name>/python python bench/bench_unified_stages.py [--frames 8] [--reps 10]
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
from orvane._p2u import host  # noqa: E402


def best(fn, reps):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--reps", type=int, default=10)
    a = ap.parse_args()
    if not hasattr(host, "E3Params"):
        host.E3Params = lambda r, cal="eo": (r, cal)
    n = a.frames
    with tempfile.TemporaryDirectory() as d:
        pk = host.Pack(str(up.write_pack(Path(d) / "pack")))
        idn = host.Identity(str(up.write_identity(Path(d) / "id.npz")), None)
        r = host.Renderer(pk, idn)
        rng = np.random.default_rng(0)
        m = rng.standard_normal((n, 69)) * 0.05
        xd = host.compose(pk, idn.src, m)
        sL = np.zeros(n, np.int64)
        sL[n // 2] = 2
        feeds = r.inputs(xd, rng.integers(0, up.N_BANK, n), sL, np.zeros(n, np.int64))
        motion_in = {**r.fixed, "x_d": feeds["x_d"], "bf32": idn.r["b_f32"][feeds["sel"]], "xk": feeds["xk"]}
        grid64, occ, z, y0, gm64 = r.s_mot.run(None, motion_in)
        lite_in = {"wrgb": np.zeros((n, 3, 512, 512), np.float32), "grid64": grid64, "occ": occ, "y0": y0,
                   "z": z, "f128": r.f128}

        t_run = best(lambda: r.run(feeds), a.reps)
        t_graphs = best(lambda: (r.s_mot.run(None, motion_in), r.s_lite.run(None, lite_in)), a.reps)
        g = up.identity_grid(512)
        t_warp = best(lambda: r._warp_cone(g), a.reps)
        o = np.zeros((3, 512, 512), np.float32)
        t_paste = best(lambda: host._composite(o, g, r.roi_m, idn.r["b_rgb"][0], idn.r["b_mask"][0]), a.reps)
        t_compose = best(lambda: host.compose(pk, idn.src, m), a.reps)

    own = t_run - t_graphs
    print(f"block of {n} frames: run {t_run * 1e3:.1f} ms, graphs alone {t_graphs * 1e3:.1f} ms, "
          f"composition {own * 1e3:.1f} ms ({own / n * 1e3:.2f} ms per frame)")
    print(f"run throughput: {n / t_run:.1f} frames/s; composition share {own / t_run:.0%}")
    print(f"cone warp: {t_warp * 1e3:.2f} ms per frame; one bank-crop paste (standalone): {t_paste * 1e3:.2f} ms")
    print(f"compose: {t_compose * 1e6:.0f} us per block ({t_compose / n * 1e6:.1f} us per frame)")


if __name__ == "__main__":
    main()
