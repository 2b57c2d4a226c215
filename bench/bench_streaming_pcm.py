"""Cost of converting pushed speech: int16 to float and linear resampling.

Every piece of speech pushed at a rate other than 16 kHz is converted and
resampled once before it reaches the engine. Reports, per input rate, the time
per second of speech for the native path and for the same work in numpy
(astype/divide and interp), and their ratio.

    PYTHONPATH=python:build/<name>/python python bench/bench_streaming_pcm.py [--seconds 2] [--reps 200]
"""
import argparse
import time

import numpy as np

from orvane._avatar import _i16_to_f32, _resample_linear
from orvane._models import INT16_MAX


def numpy_path(pcm, src, dst):
    x = pcm.astype(np.float32) / float(INT16_MAX)
    n = int(round(x.size * dst / src))
    return np.interp(np.arange(n) / n, np.arange(x.size) / x.size, x).astype(np.float32)


def native_path(pcm, src, dst):
    return _resample_linear(_i16_to_f32(pcm), src, dst)


def per_second(fn, pcm, src, reps, seconds):
    fn(pcm, src, 16000)
    t = time.perf_counter()
    for _ in range(reps):
        fn(pcm, src, 16000)
    return (time.perf_counter() - t) / reps / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--reps", type=int, default=200)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'rate':>6}  {'native us/s':>12}  {'numpy us/s':>11}  {'numpy/native':>12}")
    for src in (8000, 22050, 24000, 44100, 48000):
        pcm = (rng.uniform(-0.5, 0.5, int(src * args.seconds)) * INT16_MAX).astype(np.int16)
        nat = per_second(native_path, pcm, src, args.reps, args.seconds)
        ref = per_second(numpy_path, pcm, src, args.reps, args.seconds)
        print(f"{src:>6}  {nat * 1e6:>12.1f}  {ref * 1e6:>11.1f}  {ref / nat:>12.2f}")


if __name__ == "__main__":
    main()
