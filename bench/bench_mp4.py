"""MP4 writing of the demo avatar: PyAV in this process beside the `ffmpeg` program.

Builds the demo avatar (examples/demo_avatar.py) and its speech in a temporary
folder, pinned to a few processors (the model host and ffmpeg inherit it), and
times, for each writer side by side in one run:
  - encode only: the same frames, rendered once beforehand, written with the
    speech track;
  - render + encode: `orvane.open(...).render(speech, out_mp4=...)` end to end,
    the writer chosen by hand.
It prints seconds, x real time and the ratio PyAV / ffmpeg (below 1: PyAV is
faster), and the sizes of the files each writer made.

    python bench/bench_mp4.py [--cores 2] [--runs 3] [--synth]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import wave
from pathlib import Path

from bench_demo import _demo  # bench/, this script's folder, is on the path


def _encode(writer_cls, frames, fps, speech, out):
    h, w = frames[0].shape[:2]
    wr = writer_cls(str(out), w, h, fps, str(speech))
    for i, f in enumerate(frames):
        wr.write(f, i)
    wr.finish()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", type=int, default=2, help="processors to pin the work to")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--synth", action="store_true", help="synthesised speech even when espeak-ng is there")
    args = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        print("needs the ffmpeg program to compare with", file=sys.stderr)
        return 2
    cpus = sorted(os.sched_getaffinity(0))[: args.cores]
    os.sched_setaffinity(0, cpus)

    import numpy as np

    import orvane
    from orvane import __main__ as cli
    from orvane import _mp4

    writers = {"pyav": _mp4.PyAvMp4, "ffmpeg": _mp4.FfmpegMp4}
    D = _demo()
    with tempfile.TemporaryDirectory() as d:
        d = Path(d)
        avatar = D.write_avatar(d / "demo_avatar.imx")
        speech, source = D.write_speech(d / "speech.wav", use_espeak=not args.synth)
        with wave.open(str(speech), "rb") as w:
            secs = w.getnframes() / w.getframerate()
        with orvane.open(str(avatar)) as av:
            frames = [np.array(f, copy=True) for f in av.render(str(speech))]
        fps = cli._ONDREL2_FPS
        print(f"demo avatar, {secs:.2f} s of speech ({source}), {len(frames)} frames "
              f"{frames[0].shape[1]}x{frames[0].shape[0]}, pinned to cpus {cpus}")

        enc = {k: [] for k in writers}
        e2e = {k: [] for k in writers}
        for _ in range(args.runs):
            for name, cls in writers.items():  # alternated, so drift hits both alike
                t0 = time.perf_counter()
                _encode(cls, frames, fps, speech, d / f"enc-{name}.mp4")
                enc[name].append(time.perf_counter() - t0)
            for name, cls in writers.items():
                _mp4.writer_class = lambda cls=cls: cls
                t0 = time.perf_counter()
                with orvane.open(str(avatar)) as av:
                    n = av.render(str(speech), out_mp4=str(d / f"e2e-{name}.mp4"))
                e2e[name].append(time.perf_counter() - t0)
                assert n == len(frames), (n, len(frames))

        print(f"{'':22} {'pyav s':>8} {'ffmpeg s':>9} {'pyav x rt':>10} {'ffmpeg x rt':>12} {'pyav/ffmpeg':>12}")
        for label, t in (("encode only", enc), ("render + encode", e2e)):
            p, f = statistics.median(t["pyav"]), statistics.median(t["ffmpeg"])
            print(f"{label:22} {p:>8.3f} {f:>9.3f} {secs / p:>10.1f} {secs / f:>12.1f} {p / f:>12.2f}")
        for name in writers:
            size = (d / f"enc-{name}.mp4").stat().st_size
            print(f"file from {name}: {size / 1024:.0f} KiB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
