"""Per-frame cost of the render driver (Avatar.render) over an engine that
gives ready-made frames, against iterating the engine's frames directly.

    PYTHONPATH=python:build/<name>/python python3 bench/bench_render_driver.py [frames]
"""

import sys
import time
import types

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000

session = types.ModuleType("orvane._session")
session.BYTES_PER_FRAME, session.FPS = 1280, 25
session.EngineFailed = type("EngineFailed", (Exception,), {})
session.EngineUnavailable = type("EngineUnavailable", (Exception,), {})
borrow = types.ModuleType("orvane._borrow")
borrow.BorrowUnavailable = type("BorrowUnavailable", (Exception,), {})
sys.modules.setdefault("orvane._session", session)
sys.modules.setdefault("orvane._borrow", borrow)

import orvane._open as op  # noqa: E402

FRAME = object()


class Engine:
    def frames(self, chunks):
        for _ in chunks:
            pass
        return iter([FRAME] * N)

    def interrupt(self):
        pass

    def close(self):
        pass


def timed(fn):
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


eng = Engine()
av = op.Avatar(eng, "pellar1")
direct = timed(lambda: sum(1 for _ in eng.frames([b"x"])))
driven = timed(lambda: sum(1 for _ in av.render(b"x")))
print(f"frames per run          {N}")
print(f"direct iteration        {direct / N * 1e9:8.1f} ns/frame")
print(f"through Avatar.render   {driven / N * 1e9:8.1f} ns/frame")
print(f"driver overhead         {(driven - direct) / N * 1e9:8.1f} ns/frame "
      f"({driven / direct:.2f}x direct)")
