"""Speed of the local audio input's array conversions against plain numpy.

    PYTHONPATH=python:build/<name>/python python bench/bench_audio_input.py

Prints milliseconds per conversion of ten minutes of 16 kHz audio and the
ratio numpy / native (above 1: the native conversion is faster).
"""

import numpy as np
from _timing import run_times

import orvane._open as o

N = 16000 * 600


def best(fn, repeat=7):
    return min(run_times(fn, repeat)) * 1e3


def main():
    rng = np.random.default_rng(0)
    f32 = rng.uniform(-1.1, 1.1, N).astype(np.float32)
    f64 = f32.astype(np.float64)
    i16 = (f32 * 30000).astype(np.int16)
    cases = [
        ("float32 contiguous", f32, lambda a: (np.clip(a, -1.0, 1.0) * np.float32(32767.0)).astype(np.int16).tobytes()),
        ("float64 contiguous", f64, lambda a: (np.clip(a, -1.0, 1.0) * 32767.0).astype(np.int16).tobytes()),
        ("float32 every other", f32[::2], lambda a: (np.clip(a, -1.0, 1.0) * np.float32(32767.0)).astype(np.int16).tobytes()),
        ("int16 contiguous", i16, lambda a: a.tobytes()),
        ("int16 2-D transposed", i16.reshape(-1, 2).T, lambda a: a.tobytes()),
    ]
    print("%-24s %10s %10s %8s" % ("input", "numpy ms", "native ms", "ratio"))
    for name, arr, ref in cases:
        assert o._pcm(arr) == ref(arr), name
        t_ref = best(lambda: ref(arr))
        t_nat = best(lambda: o._pcm(arr))
        print("%-24s %10.2f %10.2f %8.2f" % (name, t_ref, t_nat, t_ref / t_nat))


if __name__ == "__main__":
    main()
