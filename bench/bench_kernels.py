"""Speed of the renderer's kernels beside plain numpy versions of the same steps.

Run from the repository root with the build tree on the path, e.g.
    PYTHONPATH=python:build/<name>/python python3 bench/bench_kernels.py
Prints one table; nothing is asserted beyond the outputs matching numpy.
Targets: RGB888 at least 10x numpy on one worker and within 2x of a plain copy
of the chunk's float bytes; WSOLA at least 20x numpy.  The RGB888 rows marked
[name] use the path picked for this processor; the "path" rows force each
float32 conversion path it can run (portable, avx2, avx512) in turn, so the
figures of slower processors can be read off a fast one.  The RGB pool is
made once per process with its first worker count, so each worker count is
timed in a process of its own (medians of 15 chunks), for the path picked and
for the AVX2 path forced; the pool rows compare 2 workers with 1 side by side.
Goal: 2 workers at least 1.7x as fast as 1, run on two processors:
    taskset -c 0,1 python bench/bench_kernels.py
"""
import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
from _timing import median_time

from orvane._ondrel2 import _model_host as mh


def _load_by_path(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# The tests' numpy WSOLA, so that the bench times the very reference the
# kernel is checked against.
np_wsola = _load_by_path(
    "wsola_reference", pathlib.Path(__file__).resolve().parents[1] / "tests/fixtures/wsola_reference.py"
).oracle

FH, FW, N_FRAMES = 720, 416, 32


timed = median_time


# --- plain numpy versions -------------------------------------------------

def np_rgb_chunk(frames, kind, table, gain, bias):
    out = np.empty((len(frames), FH, FW, 3), np.uint8)
    for k, f in enumerate(frames):
        u8 = np.clip(f * np.float32(255), 0, 255).astype(np.uint8).transpose(1, 2, 0)
        if kind == "none":
            pass
        elif kind == "lut":
            u8 = np.stack([table[c][u8[..., c]] for c in range(3)], axis=-1)
        else:
            u8 = np.clip(u8.astype(np.float32) * gain + bias, 0, 255).astype(np.uint8)
        out[k] = u8
    return out


def rgb_inputs():
    rng = np.random.default_rng(0)
    frames = [rng.uniform(-0.1, 1.1, (3, FH, FW)).astype(np.float32) for _ in range(N_FRAMES)]
    table = np.stack([(np.arange(256) * s).clip(0, 255).astype(np.uint8) for s in (0.9, 1.0, 1.1)])
    gain, bias = np.float32([1.1, 0.95, 1.0]), np.float32([-2.0, 3.0, 0.5])
    ccs = {"none": None, "lut": mh.ColorCorrect("lut", lut=table),
           "gain_bias": mh.ColorCorrect("gain_bias", gain=gain, bias=bias)}
    return frames, table, gain, bias, ccs


POOL_CALLS = 15
PAUSE = 0.04  # about the model work between two chunks in the host
GOAL_2_WORKERS = 1.7


def pool_times(workers, path):
    """Child process: seconds per chunk for each correction, with `workers`
    (on a pool made with that count when above one) on conversion path `path`
    (None: the one picked), back to back and (under "paused", no correction)
    each after a pause; checks the bytes against numpy first."""
    frames, table, gain, bias, ccs = rgb_inputs()
    mh._rgb_force_path(path)
    times = {}
    for kind, cc in ccs.items():
        got = mh.px_to_rgb888_chunk(frames, cc, workers)
        assert np.array_equal(got, np_rgb_chunk(frames, kind, table, gain, bias)), (kind, workers)
        assert mh._rgb_pool_workers() == (workers if workers > 1 else None)
        times[kind] = timed(lambda: mh.px_to_rgb888_chunk(frames, cc, workers), POOL_CALLS)
    times["paused"] = timed(lambda: mh.px_to_rgb888_chunk(frames, None, workers), POOL_CALLS, pause=PAUSE)
    return times


def pool_times_in_child(workers, path=None):
    out = subprocess.run([sys.executable, __file__, "--pool", str(workers), path or ""], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def pool_rows():
    """Per conversion path (the one picked, and AVX2 forced when that is
    another one this processor runs): chunk times for 1, 2 and 4 workers."""
    paths = [None] + (["avx2"] if "avx2" in mh._rgb_paths() and mh._rgb_path() != "avx2" else [])
    return {path or mh._rgb_path(): {w: pool_times_in_child(w, path) for w in (1, 2, 4)} for path in paths}


def main():
    frames, table, gain, bias, ccs = rgb_inputs()
    pools = pool_rows()
    pooled = pools[mh._rgb_path()]

    rows = []
    block = np.stack(frames)
    dst = np.empty_like(block)
    t_copy = timed(lambda: np.copyto(dst, block), 10)
    rows.append((f"copy of the chunk's float bytes ({block.nbytes / 1e6:.0f} MB)", t_copy, None, None))
    paths = mh._rgb_paths()
    for kind, cc in ccs.items():
        want = np_rgb_chunk(frames, kind, table, gain, bias)
        t_np = timed(lambda: np_rgb_chunk(frames, kind, table, gain, bias), 3)
        got = mh.px_to_rgb888_chunk(frames, cc, 1)
        assert np.array_equal(got, want), kind
        for workers in (1, 2, 4):
            t = pooled[workers][kind]
            rows.append((f"RGB888 {kind}, {N_FRAMES} frames, {workers} worker(s) [{mh._rgb_path()}]", t, t_np,
                         t / t_copy))
        # Each conversion path this processor can run, one worker, forced in
        # turn; all of them must give numpy's bytes.
        for path in paths:
            mh._rgb_force_path(path)
            try:
                got = mh.px_to_rgb888_chunk(frames, cc, 1)
                assert np.array_equal(got, want), (kind, path)
                t = timed(lambda: mh.px_to_rgb888_chunk(frames, cc, 1), 10)
            finally:
                mh._rgb_force_path(None)
            rows.append((f"RGB888 {kind}, {N_FRAMES} frames, 1 worker, path {path}", t, t_np, t / t_copy))

    rng = np.random.default_rng(1)
    x = (0.3 * np.sin(np.arange(44000) * 0.05) + 0.05 * rng.standard_normal(44000)).astype(np.float32)
    assert np.array_equal(mh.tempo_wsola(x).view(np.uint32), np_wsola(x).view(np.uint32))
    t_np = timed(lambda: np_wsola(x), 10)
    t = timed(lambda: mh.tempo_wsola(x), 50)
    rows.append(("WSOLA, one 44,000-sample window", t, t_np, None))

    print(f"{'step':<64}{'C++ ms':>10}{'numpy ms':>10}{'numpy/C++':>11}{'C++/copy':>10}")
    for name, t, t_np, vs_copy in rows:
        np_ms = f"{t_np * 1e3:10.2f}" if t_np else f"{'':>10}"
        ratio = f"{t_np / t:10.1f}x" if t_np else f"{'':>11}"
        copy = f"{vs_copy:9.2f}x" if vs_copy else f"{'':>10}"
        print(f"{name:<64}{t * 1e3:10.2f}{np_ms}{ratio}{copy}")

    cpus = len(os.sched_getaffinity(0))
    print(f"\nRGB pool, {N_FRAMES} frames, median of {POOL_CALLS} chunks on {cpus} processor(s); "
          f"goal: 2 workers >= {GOAL_2_WORKERS}x of 1.  Chunks back to back, and (\"paused\") each after "
          f"{PAUSE * 1e3:.0f} ms idle as in the host")
    print(f"{'path':<8}{'correction':<12}{'1 worker ms':>13}{'2 workers ms':>14}{'4 workers ms':>14}{'2 vs 1':>9}")
    for path, by_workers in pools.items():
        for kind in (*ccs, "paused"):
            one, two, four = (by_workers[w][kind] for w in (1, 2, 4))
            print(f"{path:<8}{kind:<12}{one * 1e3:13.2f}{two * 1e3:14.2f}{four * 1e3:14.2f}{one / two:8.2f}x"
                  f"  {'met' if one / two >= GOAL_2_WORKERS else 'NOT met'}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--pool"]:
        print(json.dumps(pool_times(int(sys.argv[2]), sys.argv[3] or None)))
    else:
        main()
