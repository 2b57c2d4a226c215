"""Speed of the unified renderer's composition stage, the reference path beside
the best path this processor runs, measured side by side in one run.

The reference path is the stage as first written (one frame after another,
three four-channel remaps per warp, every grid position kept, plain loops);
the best path (`portable`, or `avx2` where the processor has it) tiles the
warp through one twelve-channel remap, finds crop boxes by a scan, spreads
the frames over OpenCV's threads and converts with vector kernels.  Both give
the same bytes (tests/unified/test_composition_paths.py).

Printed, for both paths:
  - composition on one core: `Renderer.run` less its two graphs, per 512 x 512
    frame, split into the time inside OpenCV's calls and the package's own
    code (the rest), and as frames per second;
  - a 10 s render through the unified engine on one and on two cores: frames
    per second, times real time, and what the second core adds.
The graphs are the tiny test graphs, so the figures show the stage's own cost.
Each figure is the median of interleaved repetitions (reference, best,
reference, ...), each set of them in a process pinned to the first one or two
CPUs this one may use (run it under `taskset -c 0,1`).  Run against an
installed build:

    taskset -c 0,1 python bench/bench_unified_compose.py [--reps 7] [--seconds 10]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

N_BLOCK = 24            # frames per block, as the unified engine renders them


def _avatar(d):
    import numpy as np
    from fixtures import unified_pack as up

    up.write_pack(os.path.join(d, "pack"))
    up.write_identity(os.path.join(d, "identity.npz"))
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump({"engine": "pellar2-unified"}, f)
    return np


def compose_worker(paths, reps):
    """Per path: ms per frame of the whole run, the graphs, OpenCV's calls."""
    from fixtures import unified_pack as up
    from orvane._p2u import host

    with tempfile.TemporaryDirectory() as d:
        np = _avatar(d)
        pk = host.Pack(os.path.join(d, "pack"))
        idn = host.Identity(os.path.join(d, "identity.npz"), None)
        r = host.Renderer(pk, idn)
        rng = np.random.default_rng(0)
        n = N_BLOCK
        xd = host.compose(pk, idn.src, rng.standard_normal((n, 69)) * 0.05)
        sL = np.zeros(n, np.int64)
        sL[n // 2] = 2                                   # one blink: eye crops pasted on every frame
        feeds = r.inputs(xd, rng.integers(0, up.N_BANK, n), sL, np.zeros(n, np.int64))
        motion_in = {**r.fixed, "x_d": feeds["x_d"], "bf32": idn.r["b_f32"][feeds["sel"]], "xk": feeds["xk"]}
        grid64, occ, z, y0, gm64 = r.s_mot.run(None, motion_in)
        lite_in = {"wrgb": np.zeros((n, 3, 512, 512), np.float32), "grid64": grid64, "occ": occ, "y0": y0,
                   "z": z, "f128": r.f128}

        def graphs():
            r.s_mot.run(None, motion_in)
            r.s_lite.run(None, lite_in)

        out = {p: {"run": [], "graphs": [], "opencv": []} for p in paths}
        for p in paths:                                  # warm-up: scratch, pages, OpenCV's threads
            host._composition_force_path(p)
            r.run(feeds)
        for _ in range(reps):
            for p in paths:
                host._composition_force_path(p)
                t0 = time.perf_counter()
                r.run(feeds)
                out[p]["run"].append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                graphs()
                out[p]["graphs"].append(time.perf_counter() - t0)
                host._opencv_timing(True)
                c0 = host._opencv_seconds()
                r.run(feeds)
                out[p]["opencv"].append(host._opencv_seconds() - c0)
                host._opencv_timing(False)
        host._composition_force_path(None)
    return {p: {k: statistics.median(v) / n * 1e3 for k, v in m.items()} for p, m in out.items()}


def engine_worker(paths, reps, seconds):
    """Per path: frames per second of a whole render of `seconds` of speech."""
    from orvane._p2u import host
    from orvane._p2u.engine import P2UEngine

    with tempfile.TemporaryDirectory() as d:
        np = _avatar(d)
        eng = P2UEngine(d)
        t = np.arange(int(seconds * 16000)) / 16000
        pcm = (0.4 * np.sin(2 * np.pi * 180 * t) * 32767).astype("<i2").tobytes()
        out = {p: [] for p in paths}
        frames = 0
        for rep in range(reps + 1):
            for p in paths:
                host._composition_force_path(p)
                t0 = time.perf_counter()
                frames = sum(1 for _ in eng.frames(iter([pcm])))
                if rep:                                  # the first round warms up
                    out[p].append(frames / (time.perf_counter() - t0))
        eng.close()
        host._composition_force_path(None)
    return {p: statistics.median(v) for p, v in out.items()}


def in_process(cpus, *args):
    """Runs this script as a worker pinned to `cpus`; returns its result."""
    res = subprocess.run([sys.executable, __file__, "--worker", *map(str, args)], capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus), check=False)
    if res.returncode:
        sys.exit(res.stderr)
    return json.loads(res.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        kind, reps, *rest = a.worker
        paths = ["reference", rest[-1]]
        res = compose_worker(paths, int(reps)) if kind == "compose" else engine_worker(paths, int(reps), float(rest[0]))
        print(json.dumps(res))
        return

    from orvane._p2u import host

    best = host._composition_path()
    cpus = sorted(os.sched_getaffinity(0))
    one, two = {cpus[0]}, set(cpus[:2])
    comp = in_process(one, "compose", a.reps, best)
    # Engine renders on one and on two cores in alternating processes, so
    # that a slow spell of the machine weighs on both alike.
    rounds = max(2, a.reps // 2)
    eng = {1: [], 2: []}
    for _ in range(rounds):
        eng[1].append(in_process(one, "engine", 1, a.seconds, best))
        if len(two) == 2:
            eng[2].append(in_process(two, "engine", 1, a.seconds, best))
    fps = {k: {p: statistics.median(r[p] for r in v) for p in ("reference", best)} for k, v in eng.items() if v}

    print(f"unified composition, {N_BLOCK}-frame blocks of 512 x 512; one core = CPU {cpus[0]}, "
          f"two cores = CPUs {sorted(two)}")
    print(f"{'':46}{'reference':>11}{best:>11}{'gain':>9}")

    def row(label, ref_v, best_v, kind, unit=""):
        gain = {"time": ref_v / best_v, "rate": best_v / ref_v}.get(kind)
        print(f"{label:46}{ref_v:>10.2f}{unit or ' '}{best_v:>10.2f}{unit or ' '}"
              + (f"{gain:>8.2f}x" if gain is not None else ""))

    ms = {p: m["run"] - m["graphs"] for p, m in comp.items()}
    own = {p: ms[p] - comp[p]["opencv"] for p in comp}
    row("one core, composition: ms per frame", ms["reference"], ms[best], "time")
    row("  of which inside OpenCV's calls", comp["reference"]["opencv"], comp[best]["opencv"], "time")
    row("  of which own code", own["reference"], own[best], "time")
    row("  frames per second", 1e3 / ms["reference"], 1e3 / ms[best], "rate")
    print(f"  (the two test graphs add {comp['reference']['graphs']:.2f} ms per frame)")
    rt = 25.0                                            # frames per second of speech
    for k in sorted(fps):
        f = fps[k]
        row(f"engine, {a.seconds:g} s of speech, {k} core{'s' * (k > 1)}: frames/s", f["reference"], f[best], "rate")
        row("  times real time", f["reference"] / rt, f[best] / rt, None, "x")
    if 2 in fps:
        row("  two cores / one core", fps[2]["reference"] / fps[1]["reference"], fps[2][best] / fps[1][best],
            None, "x")
    goals = [("composition >= 80 frames/s on one core", 1e3 / ms[best] >= 80),
             ("own code <= 2 ms per frame", own[best] <= 2.0)]
    if 2 in fps:
        goals.append(("engine >= 4x real time on two cores", fps[2][best] / rt >= 4.0))
    print("goals: " + "; ".join(f"{g}: {'met' if ok else 'NOT met'}" for g, ok in goals))


if __name__ == "__main__":
    main()
