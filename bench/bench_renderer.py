"""Non-model overhead of the chunk renderer, beside a plain-numpy version.

Runs the renderer on the "cost-free" fixture models (constant outputs, inputs
ignored), so what remains of a steady chunk's wall time is the renderer's own
work: the window, WSOLA, the gain, the history shifts, the decoder inputs, the
RGB888 conversion and the records, plus the runners' fixed per-call cost and
output copies, which are measured on their own and subtracted.

Prints, per steady chunk (32 frames, 1.6 s of audio):
  1. decoder-input building (8 latents with a previous latent): C++ vs numpy;
  2. renderer overhead: C++ renderer vs the same steps written with numpy,
     both on runner calls (a chain built with zero copy off), less those
     calls alone; and the C++ renderer as it runs, on the interpreters' own
     memory, whole chunk with the model calls included, as a share of the
     chunk's 1.6 s (goal: at most 3%).

Usage: PYTHONPATH=python:build/<name>/python:tests python3 bench/bench_renderer.py [--chunks N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
from _timing import run_times

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

from fixtures import tflite_models as T  # noqa: E402
from orvane._ondrel2 import _model_host as host  # noqa: E402

SPC, WIN, STEADY_LAT, FH, FW = 25600, 44000, 8, 720, 416
CHUNK_SECONDS = 1.6


def best(fn, repeat):
    times = run_times(fn, repeat)
    return min(times), statistics.median(times)


# -- plain-numpy versions of the same steps ----------------------------------

def np_build_dec_inputs(lats, blk, prev_lat):
    pairs = [(j, p) for j in range(blk) for p in range(3 if (j == 0 and prev_lat is None) else 0, 4)]
    xs = np.zeros((len(pairs), 36, 4680), np.float32)
    for k, (j, p) in enumerate(pairs):
        xs[k, :16] = np.asarray(lats[j], np.float32).reshape(16, 4680)
        before = lats[j - 1] if j > 0 else (prev_lat if prev_lat is not None else lats[0])
        xs[k, 16:32] = np.asarray(before, np.float32).reshape(16, 4680)
        xs[k, 32 + p] = 1.0
    return xs.reshape(len(pairs), 36, 90, 52), len(pairs)


def np_shift_hist(h, lat):
    h[0, :, :-1] = h[0, :, 1:]
    h[0, :, -1] = np.asarray(lat).reshape(16, 90, 52)


def np_rgb_chunk(px):
    u8 = np.empty((len(px), FH, FW, 3), np.uint8)
    for k, v in enumerate(px):
        v *= np.float32(255.0)
        np.clip(v, 0, 255, out=v)
        u8[k] = v.astype(np.uint8).transpose(1, 2, 0)
    return u8


class NumpyRenderer:
    """The steady-chunk path of the renderer with numpy arrays and the chain's runners."""

    def __init__(self, chain):
        self.chain = chain
        self.hist = chain.new_hist()
        self.prev_lat = np.zeros((16, 90, 52), np.float32)
        self.buf = np.zeros(0, np.float32)
        self.base = 0

    def feed(self, pcm):
        self.buf = np.concatenate([self.buf, pcm])

    def steady_chunk(self, ci):
        s0 = (ci - 1) * SPC
        win = np.zeros(WIN, np.float32)
        live = self.buf[s0 - self.base:s0 - self.base + WIN]
        win[:len(live)] = live
        tempo = host.tempo_wsola(win)
        tempo *= 3.0
        tok = self.chain.run_tok(self.chain.run_enc(tempo))
        lats = []
        for j in range(STEADY_LAT):
            lat = self.chain.run_step(self.hist, tok[6 + j])
            np_shift_hist(self.hist, lat)
            lats.append(lat)
        xs, n = np_build_dec_inputs(lats, STEADY_LAT, self.prev_lat)
        px = self.chain.run_dec_frames(xs, n)
        self.prev_lat = lats[-1]
        u8 = np_rgb_chunk(px)
        u8.flags.writeable = False
        rows = u8.reshape(n, -1)
        recs = [(k, memoryview(rows[k])) for k in range(n)]
        drop = ci * SPC - self.base
        self.buf = self.buf[drop:].copy()
        self.base += drop
        return recs


def model_seconds(chain, repeat):
    """The runners alone on a steady chunk's calls, called the renderer's way."""
    tempo = np.zeros(35200, np.float32)
    hist = chain.new_hist()
    xs = np.zeros((16, 36, 90, 52), np.float32)

    def calls():
        tok = chain.run_tok(chain.run_enc(tempo))
        for j in range(STEADY_LAT):
            chain.run_step(hist, tok[6 + j])
        chain.dec16(args_0=xs)
        chain.dec16(args_0=xs)

    calls()
    return best(calls, repeat)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=12)
    ap.add_argument("--threads", type=int, default=2, help="interpreter threads")
    args = ap.parse_args()

    d = tempfile.mkdtemp(prefix="bench_renderer_")
    path = T.write_combined(os.path.join(d, "combined_litert.tflite"), cost_free=True)
    canon = np.full((16, 90, 52), 0.1, np.float32)
    chain = host.LitertChain(path, canon, args.threads)
    was = host._litert_zero_copy(False)
    try:
        runner_chain = host.LitertChain(path, canon, args.threads)
    finally:
        host._litert_zero_copy(was)
    rng = np.random.default_rng(0)

    # 1. decoder inputs of a steady chunk
    lats = [rng.standard_normal((16, 90, 52)).astype(np.float32) for _ in range(8)]
    prev = rng.standard_normal((16, 90, 52)).astype(np.float32)
    a, b = host.build_dec_inputs(lats, 8, prev)[0], np_build_dec_inputs(lats, 8, prev)[0]
    assert np.array_equal(a, b)
    cpp_t = best(lambda: host.build_dec_inputs(lats, 8, prev), 20)[0]
    np_t = best(lambda: np_build_dec_inputs(lats, 8, prev), 20)[0]
    print(f"decoder inputs per steady chunk: C++ {cpp_t * 1e3:.2f} ms, numpy {np_t * 1e3:.2f} ms, "
          f"numpy/C++ {np_t / cpp_t:.2f}x")

    # 2. a steady chunk, models costing (almost) nothing
    audio = (rng.standard_normal(SPC * (args.chunks + 2)) * 0.2).astype(np.float32)

    def cpp_chunks(c):
        r = host.Renderer(c)
        r.feed(audio[:44000])
        r.ready_chunks()  # chunks 0 and 1
        times = []
        pos = 44000
        for _ in range(args.chunks):
            r.feed(audio[pos:pos + SPC])
            pos += SPC
            t0 = time.perf_counter()
            recs = r.ready_chunks()
            times.append(time.perf_counter() - t0)
            assert len(recs) == 32
        return times, r.rgb_threads

    direct, workers = cpp_chunks(chain)
    through_runners, _ = cpp_chunks(runner_chain)

    nr = NumpyRenderer(runner_chain)
    nr.feed(audio[:44000])
    np_chunks = []
    pos, ci = 44000, 2
    for _ in range(args.chunks):
        nr.feed(audio[pos:pos + SPC])
        pos += SPC
        t0 = time.perf_counter()
        nr.steady_chunk(ci)
        np_chunks.append(time.perf_counter() - t0)
        ci += 1

    models = model_seconds(runner_chain, args.chunks)
    direct_best, cpp_best, np_best = min(direct), min(through_runners), min(np_chunks)
    cpp_over, np_over = max(cpp_best - models, 1e-9), max(np_best - models, 1e-9)
    print(f"steady chunk wall (best of {args.chunks}): C++ renderer {direct_best * 1e3:.1f} ms "
          f"({cpp_best * 1e3:.1f} ms on runner calls), numpy on runner calls {np_best * 1e3:.1f} ms; "
          f"runner calls alone {models * 1e3:.1f} ms")
    print(f"renderer overhead per steady chunk, runner calls taken off: C++ {cpp_over * 1e3:.1f} ms, "
          f"numpy {np_over * 1e3:.1f} ms, numpy/C++ {np_over / cpp_over:.2f}x")
    share = direct_best / CHUNK_SECONDS * 100
    print(f"C++ renderer's whole chunk, model calls included, as a share of the chunk's {CHUNK_SECONDS} s: "
          f"{share:.2f}% (goal <= 3%): {'OK' if share <= 3 else 'OVER'}; rgb workers {workers}; "
          f"median chunk {statistics.median(direct) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
