"""Throughput and first-frame latency of the model host program through its pipes.

Runs the real host on fixture bundles (the tiny test models, and their
cost-free variant whose outputs are constants) and reports:
  - frames per second while audio is fed faster than real time, and that rate
    over the 20 fps of the video (x real time);
  - the latency from writing the 25,600th sample to the first frame record.
The cost-free bundle shows what the host itself costs (protocol, pipes,
scheduling, RGB conversion); the goal there is at least 20x real time.

    python bench/bench_host.py [--seconds 60] [--threads 4] [--runs 3]
"""

from __future__ import annotations

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.host_bundles import host_bundle  # noqa: E402
from orvane._ondrel2.hostcmd import host_command  # noqa: E402

FRAME_BYTES = 720 * 416 * 3
BLOCK = 4000
GOAL_X = 20.0


def _read_exact(fd: int, n: int, buf: memoryview | None = None) -> bytes | None:
    view = buf if buf is not None else memoryview(bytearray(n))
    got = 0
    while got < n:
        k = os.readv(fd, [view[got:n]])
        if k == 0:
            raise RuntimeError("host ended early")
        got += k
    return None if buf is not None else bytes(view)


def _write_all(fd: int, data) -> None:
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view):]


class Host:
    def __init__(self, bundle, threads: int):
        self.p = subprocess.Popen(host_command(bundle, threads=threads), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.inp, self.out = self.p.stdin.fileno(), self.p.stdout.fileno()
        try:
            import fcntl

            fcntl.fcntl(self.out, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
        except OSError:
            pass
        line = b""
        while not line.endswith(b"\n"):
            b = os.read(self.out, 1)
            if not b:
                raise RuntimeError("host did not get ready")
            line += b
        self.scratch = memoryview(bytearray(FRAME_BYTES))

    def request(self, pcm: np.ndarray) -> None:
        for at in range(0, len(pcm), BLOCK):
            blk = pcm[at : at + BLOCK]
            _write_all(self.inp, struct.pack("<I", len(blk)) + blk.astype("<f4").tobytes())

    def control(self, word: int) -> None:
        _write_all(self.inp, struct.pack("<I", word))

    def read_record(self) -> int:
        idx = struct.unpack("<i", _read_exact(self.out, 4))[0]
        if idx != -1:
            _read_exact(self.out, FRAME_BYTES, self.scratch)
        return idx

    def close(self) -> None:
        self.p.stdin.close()
        self.p.wait(timeout=30)


def tone(n: int) -> np.ndarray:
    t = np.arange(n) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220.0 * t)).astype(np.float32)


def latency(host: Host) -> float:
    """Seconds from the 25,600th sample written to the first record's index."""
    host.control(0xFFFFFFFE)
    pcm = tone(25_600)
    host.request(pcm[:-1])
    time.sleep(0.2)  # let the host take the rest; the clock starts at the last sample
    t0 = time.perf_counter()
    host.request(pcm[-1:])
    host.read_record()
    dt = time.perf_counter() - t0
    for _ in range(21):
        host.read_record()
    return dt


def throughput(host: Host, seconds: float) -> tuple[int, float]:
    """Frames and seconds for `seconds` of audio fed at full speed plus a flush."""
    host.control(0xFFFFFFFE)
    pcm = tone(int(seconds * 16000))

    def feed():
        host.request(pcm)
        host.control(0xFFFFFFFF)

    t0 = time.perf_counter()
    w = threading.Thread(target=feed)
    w.start()
    frames = 0
    while host.read_record() != -1:
        frames += 1
    dt = time.perf_counter() - t0
    w.join()
    return frames, dt


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        rows = []
        for label, cost_free in (("fixture models", False), ("cost-free models", True)):
            bundle = host_bundle(Path(d), "combined", cost_free=cost_free)
            host = Host(bundle, args.threads)
            try:
                lat = min(latency(host) for _ in range(args.runs))
                best = max((throughput(host, args.seconds) for _ in range(args.runs)),
                           key=lambda r: r[0] / r[1])
            finally:
                host.close()
            fps = best[0] / best[1]
            rows.append((label, best[0], best[1], fps, fps / 20.0, lat))
    print(f"model host through its pipes ({args.seconds:.0f} s of audio per run, best of {args.runs}, "
          f"--threads {args.threads}, {os.cpu_count()} cpus)")
    print(f"{'models':<18}{'frames':>8}{'seconds':>10}{'fps':>10}{'x real':>9}{'first rec ms':>14}")
    for label, n, dt, fps, x, lat in rows:
        print(f"{label:<18}{n:>8}{dt:>10.2f}{fps:>10.1f}{x:>9.1f}{lat * 1000:>14.1f}")
    free_x = rows[-1][4]
    print(f"cost-free goal: >= {GOAL_X:.0f}x real time ({GOAL_X * 20:.0f} fps): "
          f"{'met' if free_x >= GOAL_X else 'NOT met'} ({free_x:.1f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
