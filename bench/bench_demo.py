"""How fast the demo avatar renders: seconds of speech per second of work.

Builds the demo avatar (examples/demo_avatar.py) and its speech in a temporary
folder, renders the speech through `orvane.open(...).render(...)` (the real
model host and LiteRT) pinned to a few processors, and prints the frames, the
wall time and the ratio to real time. The goal: a few seconds of speech take
seconds on 2 cores, that is at least 1x real time.

    python bench/bench_demo.py [--cores 2] [--runs 3] [--synth]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import tempfile
import time
import wave
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GOAL_X = 1.0


def _demo():
    spec = importlib.util.spec_from_file_location("demo_avatar", ROOT / "examples" / "demo_avatar.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", type=int, default=2, help="processors to pin the render to")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--synth", action="store_true", help="synthesised speech even when espeak-ng is there")
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[: args.cores]
    os.sched_setaffinity(0, cpus)  # the model host inherits it

    import orvane

    D = _demo()
    with tempfile.TemporaryDirectory() as d:
        avatar = D.write_avatar(Path(d) / "demo_avatar.imx")
        speech, source = D.write_speech(Path(d) / "speech.wav", use_espeak=not args.synth)
        with wave.open(str(speech), "rb") as w:
            secs = w.getnframes() / w.getframerate()
        print(f"demo avatar, {secs:.2f} s of speech ({source}), pinned to cpus {cpus}")
        print(f"{'run':>4} {'frames':>7} {'open s':>7} {'render s':>9} {'x real':>7}")
        best = 0.0
        for run in range(args.runs):
            t0 = time.perf_counter()
            with orvane.open(str(avatar)) as av:
                t1 = time.perf_counter()
                n = sum(1 for _ in av.render(str(speech)))
            t2 = time.perf_counter()
            x = secs / (t2 - t1)
            best = max(best, x)
            print(f"{run + 1:>4} {n:>7} {t1 - t0:>7.2f} {t2 - t1:>9.2f} {x:>7.2f}")
    print(f"goal: >= {GOAL_X:.0f}x real time on {len(cpus)} cores: {'met' if best >= GOAL_X else 'NOT met'} ({best:.2f}x)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
