"""Throughput and first-frame latency of the model host program through its pipes.

Runs the real host on fixture bundles (the tiny test models, and their
cost-free variant whose outputs are constants) and reports:
  - frames per second while audio is fed faster than real time, and that rate
    over the 20 fps of the video (x real time);
  - the latency from writing the 25,600th sample to the first frame record,
    and from writing the last sample of a steady chunk (the 69,600th) to its
    first record;
  - the host's own processor time (user and system) per 1,000 frames.
The cost-free bundle shows what the host itself costs (protocol, pipes, the
LiteRT glue, RGB conversion).

Each bundle is served by hosts in several set-ups side by side, measured in
turns within one run so that a busy machine weighs on all of them alike:
  runner calls      LiteRT signature runner calls, which copy every input in
                    and every output out (a new 57.5 MB array per decoder
                    call), without the host's heap settings: the old glue;
  runner, heap kept the same with the host's heap settings, which keep
                    freed blocks in the heap instead of unmapping them;
  zero copy, no heap inputs written and outputs read in the interpreters' own
                    memory, without the heap settings;
  zero copy         as the host runs: zero copy and the heap settings.
Goals: cost-free models at least 35x real time on 2 cores, and the first
record at most 35 ms after the 25,600th sample.

    taskset -c 0,1 python bench/bench_host.py [--seconds 60] [--threads 2] [--runs 5]
"""

from __future__ import annotations

import argparse
import os
import statistics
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
GOAL_X = 35.0
GOAL_FIRST_MS = 35.0

# The host program with its start-up changed before main() runs.
LAUNCH = "import sys; from orvane._ondrel2 import _model_host as m; {setup}sys.exit(m.main())"
NO_HEAP = "m._tune_allocator = lambda: None; "
RUNNER = "m._litert_zero_copy(False); "
SETUPS = {
    "runner calls": RUNNER + NO_HEAP,
    "runner, heap kept": RUNNER,
    "zero copy, no heap": NO_HEAP,
    "zero copy": "",
}
BASELINE, SHIPPED = "runner calls", "zero copy"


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
    def __init__(self, bundle, threads: int, setup: str):
        cmd = host_command(bundle, threads=threads)
        assert cmd[1] == "-c"
        cmd[2] = LAUNCH.format(setup=setup)
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, bufsize=0)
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

    def cpu(self) -> tuple[float, float]:
        """User and system seconds the host has used so far."""
        with open(f"/proc/{self.p.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick

    def close(self) -> None:
        self.p.stdin.close()
        self.p.wait(timeout=30)


def tone(n: int) -> np.ndarray:
    t = np.arange(n) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220.0 * t)).astype(np.float32)


def _last_sample_to_first_record(host: Host, sample: np.ndarray, records: int) -> float:
    """Seconds from writing the one sample that completes a chunk of `records`
    records to reading its first record; the rest are read after."""
    time.sleep(0.2)  # let the host take what came before; the clock starts at the last sample
    t0 = time.perf_counter()
    host.request(sample)
    host.read_record()
    dt = time.perf_counter() - t0
    for _ in range(records - 1):
        host.read_record()
    return dt


def latency(host: Host) -> float:
    """Seconds from the 25,600th sample written to the first record's index."""
    host.control(0xFFFFFFFE)
    pcm = tone(25_600)
    host.request(pcm[:-1])
    return _last_sample_to_first_record(host, pcm[-1:], 22)


def steady_latency(host: Host) -> float:
    """Seconds from the last sample of chunk 2 (a steady chunk) written to its
    first record."""
    host.control(0xFFFFFFFE)
    pcm = tone(69_600)
    host.request(pcm[:44_000])
    for _ in range(54):  # chunks 0 and 1, read before more is written: the pipes are small
        host.read_record()
    host.request(pcm[44_000:-1])
    return _last_sample_to_first_record(host, pcm[-1:], 32)


def throughput(host: Host, seconds: float) -> tuple[float, int]:
    """Frames per second, and frames, for `seconds` of audio fed at full speed
    plus a flush."""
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
    return frames / dt, frames


def measure(bundle, setups, args) -> dict[str, dict[str, float]]:
    """Per set-up: medians of frames per second, first-record and steady-chunk
    latency over the runs, and processor seconds per 1,000 frames over the
    throughput runs.  The hosts take turns, one run each per round."""
    hosts = {name: Host(bundle, args.threads, SETUPS[name]) for name in setups}
    runs = {name: {"fps": [], "first": [], "chunk": [], "user": 0.0, "sys": 0.0, "frames": 0} for name in setups}
    try:
        for h in hosts.values():  # nothing is timed before every host has rendered once
            steady_latency(h)
        for _ in range(args.runs):
            for name, h in hosts.items():
                r = runs[name]
                r["first"].append(latency(h))
                r["chunk"].append(steady_latency(h))
                user, sys_ = h.cpu()
                fps, frames = throughput(h, args.seconds)
                user2, sys2 = h.cpu()
                r["fps"].append(fps)
                r["user"] += user2 - user
                r["sys"] += sys2 - sys_
                r["frames"] += frames
    finally:
        for h in hosts.values():
            h.close()
    med = statistics.median
    return {name: {"fps": med(r["fps"]), "first": med(r["first"]), "chunk": med(r["chunk"]),
                   "user": 1000 * r["user"] / r["frames"], "sys": 1000 * r["sys"] / r["frames"]}
            for name, r in runs.items()}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as d:
        for label, cost_free, setups in (("fixture models", False, (BASELINE, SHIPPED)),
                                         ("cost-free models", True, tuple(SETUPS))):
            bundle = host_bundle(Path(d), "combined", cost_free=cost_free)
            got = measure(bundle, setups, args)
            for name in setups:
                rows.append((label, name, got[name], got[name]["fps"] / got[BASELINE]["fps"]))
    print(f"model host through its pipes ({args.seconds:.0f} s of audio per run, {args.runs} runs each in turns, "
          f"medians; --threads {args.threads}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cpus)")
    print(f"{'models':<18}{'glue':<20}{'fps':>8}{'x real':>8}{'vs runner':>11}{'first ms':>10}{'chunk ms':>10}"
          f"{'cpu s per 1k frames: user':>27}{'sys':>6}")
    for label, name, m, ratio in rows:
        print(f"{label:<18}{name:<20}{m['fps']:>8.1f}{m['fps'] / 20.0:>8.1f}{ratio:>10.2f}x"
              f"{m['first'] * 1000:>10.1f}{m['chunk'] * 1000:>10.1f}{m['user']:>27.2f}{m['sys']:>6.2f}")
    shipped = [m for label, name, m, _ in rows if label == "cost-free models" and name == SHIPPED][0]
    x, first_ms = shipped["fps"] / 20.0, shipped["first"] * 1000
    print(f"cost-free goal: >= {GOAL_X:.0f}x real time: {'met' if x >= GOAL_X else 'NOT met'} ({x:.1f}x); "
          f"first record <= {GOAL_FIRST_MS:.0f} ms: {'met' if first_ms <= GOAL_FIRST_MS else 'NOT met'} "
          f"({first_ms:.1f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
