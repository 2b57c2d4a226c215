"""Streaming the demo avatar through AsyncAvatar: first pictures, real time, runtime overhead, memory, a paced consumer.

Builds the demo avatar and its speech (examples/demo_avatar.py) in a temporary
folder, pins the process to --cores processors (default 2) and streams as a
voice agent does: speech pushed in 20 ms pieces at the pace it is spoken (or
a whole utterance at once), `run()` consumed as it comes. Prints:

1. the first speech picture after the first push, per stream kind: the demo
   avatar at its own size (the playout clock paces it; its start is set
   beside the start that the clock's rules give for the same chunk timing on
   the clock's own ticks),
   the demo avatar composed into 1280 x 720, and at their own size a unified
   avatar and a first-generation one (the tests' small avatars) for the
   streams that have no clock;
2. a minute of speech (--seconds) in real time: pictures out against the
   speech's own rate, the clock's underruns and the gaps that a sink playing
   the voice would hear, and how fast the engine renders;
3. the runtime's own cost per tick with the models' time taken out, beside the
   models' time and the tick's period;
4. the growth of the process's resident memory over --soak seconds of
   utterances back to back (5 minutes by default; shorter for a quick look);
5. a consumer that takes one frame per tick, as a voice agent's runner does,
   and plays each frame's voice in real time: --paced seconds of speech
   pushed as a voice makes it (20 ms pieces at 24 kHz), and --paced-whole
   seconds pushed at once. Per stream: the frame rate while speaking, the
   gaps in the voice (the sink running dry, or silent frames between the
   utterance's frames) and their length in all, how far the consumer's
   schedule slipped, the picture's time minus its voice's start, and the
   growth of resident memory at its peak.

Goals: first speech picture <= 250 ms after the first push on a native-size
stream without a clock, and on a clocked one no later than the clock's rules
start it; a minute of speech at >= 1.0x real time with 0 underruns; resident
memory growing < 5 MB over 5 minutes; with the paced consumer, no gap and
at least the frame rate less 0.5 while speaking at 1280 x 720 and for the
unified avatar.

    python bench/bench_streaming.py [--cores 2] [--seconds 60] [--soak 300] [--paced 20] [--paced-whole 60]
                                    [--only latency,realtime,overhead,soak,paced]
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import math
import os
import statistics
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.paced import SINK_SLACK_S, TTS_RATE, PacedConsumer, push_as_spoken  # noqa: E402  (loads no model)

_libc = ctypes.CDLL("libc.so.6")

RATE = 16000
PIECE = 320  # 20 ms at 16 kHz
GOALS = dict(first_s=0.25, realtime_x=1.0, rss_mb=5.0, paced_fps_less=0.5)


def _now():
    return time.monotonic()


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


class Stream:
    """One utterance streamed through a new AsyncAvatar, with everything timed."""

    def __init__(self, av):
        self.av = av
        self.pushes = []  # (time, arrival window after the push)
        self.queued = []  # (time, o2_r0, o2_steady_s) of each speech picture given to the clock
        self.eos_queued = None
        self.clock_start = None  # when the playout clock decided to play
        self.clock_due = None  # a time the playout clock's schedule has a tick at
        self.data = []  # times of the speech frames out of run()
        self.underruns = []  # times of the clock's underrun frames
        self.ended = None
        orig_emit, orig_drop, orig_wait = av._emit_out, av._drop_queued_resting, av._clock_wait

        async def emit(item):
            from orvane._models import VideoFrame

            if isinstance(item, VideoFrame) and item.source_message_id is not None:
                if item.bgr_image is not None:
                    self.queued.append((_now(), getattr(av, "_o2_r0", None), getattr(av, "_o2_steady_s", None)))
                elif item.end_of_speech:
                    self.eos_queued = _now()
            await orig_emit(item)

        def drop():
            if self.clock_start is None:
                self.clock_start = _now()
            orig_drop()

        async def clock_wait(q, timeout):
            # The clock waits until its next tick is due: one due time fixes
            # its whole schedule, a tick every period from there.
            if self.clock_due is None:
                self.clock_due = _now() + timeout
            return await orig_wait(q, timeout)

        av._emit_out = emit
        av._drop_queued_resting = drop
        av._clock_wait = clock_wait

    async def consume(self):
        async for f in self.av.run():
            t = _now()
            if f.source_message_id is not None and f.bgr_image is not None:
                self.data.append(t)
            elif f.bgr_image is not None and f.audio_chunk is not None and not getattr(f, "_ov_resting", False):
                if self.data:
                    self.underruns.append(t)
            if f.end_of_speech and f.source_message_id is not None:
                self.ended = t
                return

    async def push(self, pcm, paced):
        step = PIECE * 2 if paced else len(pcm)
        t0 = _now()
        for i in range(0, len(pcm), step):
            await self.av.push_audio(pcm[i : i + step], RATE, last_chunk=i + step >= len(pcm))
            a = self.av
            self.pushes.append((_now(), (getattr(a, "_arr_t0", None), getattr(a, "_arr_s", 0.0),
                                         getattr(a, "_arr_done", False), getattr(a, "_arr_t_end", None))))
            if paced:
                await asyncio.sleep(max(0.0, t0 + (i + step) / 2 / RATE - _now()))

    @property
    def first_push(self):
        return self.pushes[0][0]

    def first_picture_s(self):
        return self.data[0] - self.first_push if self.data else float("nan")

    def sink_gaps(self, period):
        """Gaps a sink playing each speech frame's voice as it comes would hear."""
        gaps, end = 0, None
        for t in self.data:
            if end is not None and t > end + SINK_SLACK_S:
                gaps += 1
            end = max(t, end if end is not None else t) + period
        return gaps

    def clock_rule_start(self, fps, spt, chunk1_samples):
        """When the playout clock's rules start this utterance, given when its
        pictures reached the clock, the speech's arrival and the engine's push
        times: the first tick with 36 pictures, the end, or 21 pictures and the
        next chunk predicted in time (the streaming core's start test).

        The clock decides only on its ticks, which keep the schedule it set
        when the stream started: pictures that come just after a tick wait for
        the next one, up to a period later."""
        from orvane import _avatar_core as C

        period = 1.0 / fps
        timing = C.StartTiming(spt, period)
        times = [q[0] for q in self.queued]
        if len(times) >= 21:
            t = times[20]
        elif self.eos_queued is not None:
            t = self.eos_queued
        else:
            return None
        if self.clock_due is not None:
            t = self.clock_due + math.ceil((t - self.clock_due) / period) * period
        while True:
            ready = sum(1 for q in times if q <= t)
            ended = self.eos_queued is not None and self.eos_queued <= t
            if ready >= 36 or ended:
                return t
            window = [w for (tp, w) in self.pushes if tp <= t][-1]
            r0, steady = [(q[1], q[2]) for q in self.queued if q[0] <= t][-1]
            arrival = C.ArrivalWindow(*window)
            if timing.next_chunk_in_time(ready, t, arrival, lambda: chunk1_samples / RATE, r0, steady):
                return t
            t += period


def stream_once(path, size, pcm, paced):
    """One utterance on a new avatar; the avatar, which the timing hooks tie
    into reference cycles, is collected before the next one loads."""
    s = asyncio.run(_stream_once(path, size, pcm, paced))
    s.av = None
    gc.collect()
    return s


async def _stream_once(path, size, pcm, paced, timeout=600.0):
    from orvane._avatar import AsyncAvatar

    av = await AsyncAvatar.create(model_path=str(path), output_size=size)
    s = Stream(av)
    fps, spt = av.fps, av.samples_per_tick
    s.fps, s.spt = fps, spt
    rt = av._runtime
    s.chunk1 = rt.samples_for_chunk(1) if hasattr(rt, "samples_for_chunk") else None
    # The engine's own streams, for the time its models took.
    streams, opened = [], getattr(rt, "_open_stream", None)
    if opened is not None:
        rt._open_stream = lambda: streams.append(opened()) or streams[-1]
    consumer = asyncio.create_task(s.consume())
    await s.push(pcm, paced)
    await asyncio.wait_for(consumer, timeout)
    walls = [st._c_wall for st in streams if hasattr(st, "_c_wall")]
    s.engine_x = len(pcm) / 2 / RATE / sum(walls) if walls and sum(walls) > 0 else None
    await av.shutdown()
    return s


# -- inputs -------------------------------------------------------------------------------


def _demo():
    from fixtures.real_avatars import load_demo

    return load_demo()


def speech_pcm(path, seconds=None):
    with wave.open(str(path), "rb") as w:
        x = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    if seconds is not None:
        x = np.tile(x, int(np.ceil(seconds * RATE / len(x))))[: int(seconds * RATE)]
    return x.astype("<i2").tobytes()


# -- the four figures ------------------------------------------------------------------


def latency(avatars, pcm):
    print("\n1. first speech picture after the first push")
    print(f"{'stream':34s} {'pushed':>7s} {'first':>8s} {'clock rule':>11s} {'clock':>8s}")
    worst_native = 0.0
    late = 0.0
    for label, path, size in avatars:
        for paced in (True, False):
            s = stream_once(path, size, pcm[label], paced)
            first = s.first_picture_s()
            rule = clock = ""
            if s.clock_start is not None and s.chunk1 is not None:
                start = s.clock_rule_start(s.fps, s.spt, s.chunk1)
                rule = f"{start - s.first_push:10.3f}s"
                clock = f"{s.clock_start - s.first_push:7.3f}s"
                late = max(late, s.data[0] - start)
            elif size is None:
                worst_native = max(worst_native, first)
            print(f"{label:34s} {'20 ms' if paced else 'whole':>7s} {first:7.3f}s {rule:>11s} {clock:>8s}")
    print(f"goal: native size without a clock <= {GOALS['first_s'] * 1000:.0f} ms: "
          f"{'met' if worst_native <= GOALS['first_s'] else 'NOT met'} (worst {worst_native * 1000:.0f} ms)")
    print(f"goal: clocked stream no later than its rule: {'met' if late <= 0.025 else 'NOT met'} "
          f"(first picture {late * 1000:+.0f} ms from the rule's start at worst; a tick missed is 50 ms)")


def realtime(avatar, pcm, seconds):
    print(f"\n2. {seconds:.0f} s of speech in 20 ms pieces, in real time")
    print(f"{'stream':34s} {'frames':>7s} {'frames/s':>9s} {'x real':>7s} {'underruns':>10s} {'sink gaps':>10s} "
          f"{'engine x':>9s}")
    ok = True
    for label, size in (("demo, own size (clock)", None), ("demo, 1280x720", (1280, 720))):
        s = stream_once(avatar, size, pcm, True)
        n = len(s.data)
        span = s.data[-1] - s.data[0] + 1.0 / s.fps
        x = n / s.fps / span
        gaps = s.sink_gaps(1.0 / s.fps)
        engine = f"{s.engine_x:8.2f}x" if s.engine_x else "-"
        print(f"{label:34s} {n:7d} {n / span:9.2f} {x:7.3f} {len(s.underruns):10d} {gaps:10d} {engine:>9s}")
        ok = ok and x >= GOALS["realtime_x"] * 0.995 and not s.underruns and not gaps
    print(f"goal: >= {GOALS['realtime_x']:.1f}x real time, 0 underruns: {'met' if ok else 'NOT met'}")


def overhead(avatar, seconds):
    from orvane import _core

    print(f"\n3. the runtime's own cost per tick, {seconds:.0f} s of speech in 20 ms pieces, models' time taken out")
    fx = _core.Fixture(str(avatar))
    x = (np.random.default_rng(0).standard_normal(int(seconds * RATE)) * 0.1).astype(np.float32)
    spt = fx.audio_samples_per_tick
    period_us = spt / RATE * 1e6
    print(f"{'way out':28s} {'ticks':>6s} {'runtime us/tick':>16s} {'models us/tick':>15s} {'of a tick':>10s}")
    for label, size in (("pull_frame, own size", None), ("compose 1280x720", (1280, 720))):
        rt = _core.Runtime(fx)
        ticks = 0
        t0 = time.perf_counter()
        for i in range(0, len(x), PIECE):
            if size is None:
                rt.push_audio(x[i : i + PIECE])
                while rt.ticks_available():
                    rt.pull_frame(-1)
                    ticks += 1
            else:
                # As a resized stream does: the whole utterance so far, one tick per call.
                buf = x[: i + PIECE]
                while True:
                    try:
                        rt.tick_compose_to_size(buf, -1, *size)
                    except ValueError:
                        break
                    ticks += 1
        total = time.perf_counter() - t0
        models = rt._stream._c_wall
        own = (total - models) / ticks * 1e6
        print(f"{label:28s} {ticks:6d} {own:16.0f} {models / ticks * 1e6:15.0f} {own / period_us:9.1%}")


def soak(avatar, pcm, seconds):
    print(f"\n4. resident memory over {seconds:.0f} s of utterances one after another (demo, own size)")

    async def go():
        from orvane._avatar import AsyncAvatar

        av = await AsyncAvatar.create(model_path=str(avatar), output_size=None)
        ended = asyncio.Event()

        async def consume():
            async for f in av.run():
                if f.end_of_speech:
                    ended.set()

        consumer = asyncio.create_task(consume())
        samples = [(0.0, _rss_mb(), _rss_mb())]
        t0 = _now()
        while _now() - t0 < seconds:
            ended.clear()
            start = _now()
            for i in range(0, len(pcm), PIECE * 2):
                await av.push_audio(pcm[i : i + PIECE * 2], RATE, last_chunk=i + PIECE * 2 >= len(pcm))
                await asyncio.sleep(max(0.0, start + (i + PIECE * 2) / 2 / RATE - _now()))
            await ended.wait()
            # Between utterances every picture has gone out: the same point of
            # each round, so that what stays is what the stream keeps. The
            # allocator's free memory is counted as it stands and once handed
            # back (what it keeps of the chunks' large blocks varies by tens
            # of MB from round to round; a leak grows both).
            held = _rss_mb()
            _libc.malloc_trim(0)
            samples.append((_now() - t0, held, _rss_mb()))
        consumer.cancel()
        await av.shutdown()
        return samples

    samples = asyncio.run(go())
    warm = min(60.0, seconds / 5)
    print(f"{len(samples) - 1} utterances, RSS {samples[0][1]:.1f} MB once loaded")
    growth = {}
    for col, label in ((1, "as it stands"), (2, "free memory handed back")):
        after = [x[col] for x in samples if x[0] >= warm]
        start, end = statistics.median(after[:3]), statistics.median(after[-3:])
        growth[col] = end - start
        print(f"  {label:24s} {start:7.1f} MB after {warm:.0f} s, {end:7.1f} MB at the end: {end - start:+.1f} MB")
    print(f"goal: < {GOALS['rss_mb']:.0f} MB over the run: {'met' if growth[2] < GOALS['rss_mb'] else 'NOT met'} "
          f"(free memory handed back)")


# -- a voice agent's pace ------------------------------------------------------------------


def tts_pcm(pcm16, seconds):
    """16 kHz int16 speech as a voice at 24 kHz makes it, `seconds` long."""
    x = np.frombuffer(pcm16, "<i2").astype(np.float64)
    x = np.tile(x, int(np.ceil(seconds * RATE / len(x))))[: int(seconds * RATE)]
    n = int(round(len(x) * TTS_RATE / RATE))
    y = np.interp(np.arange(n) * RATE / TTS_RATE, np.arange(len(x)), x)
    return np.round(y).astype("<i2").tobytes()


async def _paced_once(path, size, pcm24, whole=False, timeout=600.0):
    from orvane._avatar import AsyncAvatar

    av = await AsyncAvatar.create(model_path=str(path), output_size=size)
    c = PacedConsumer(av, 1.0 / av.fps)
    c.fps = av.fps
    gc.collect()
    _libc.malloc_trim(0)
    rss0 = c.rss_peak = _rss_mb()

    async def watch_memory():
        while True:
            c.rss_peak = max(c.rss_peak, _rss_mb())
            await asyncio.sleep(0.1)

    watcher = asyncio.create_task(watch_memory())
    consumer = asyncio.create_task(c.consume())
    c.pushed = await push_as_spoken(av, pcm24, whole)
    await asyncio.wait_for(consumer, timeout)
    watcher.cancel()
    c.rss_growth = c.rss_peak - rss0
    await av.shutdown()
    return c


def paced(rows, pcm16, seconds, whole_seconds):
    print(f"\n5. a consumer taking one frame per tick (a voice agent's pace): {seconds:.0f} s of speech pushed in "
          f"20 ms pieces at 24 kHz in real time, or {whole_seconds:.0f} s pushed whole")
    print(f"{'stream':34s} {'pushed':>6s} {'frames':>7s} {'fps speaking':>13s} {'gaps':>5s} {'silence':>8s} "
          f"{'slip':>7s} {'offset med':>11s} {'offset max':>11s} {'peak RSS':>9s}")
    ok = True
    speech = {False: tts_pcm(pcm16, seconds), True: tts_pcm(pcm16, whole_seconds)}
    # A short utterance on each avatar first, so that what the first stream
    # of a process allocates once is not counted as the first row's memory.
    for path in dict.fromkeys(row[1] for row in rows):
        asyncio.run(_paced_once(path, None, tts_pcm(pcm16, 2.0)))
    for label, path, size, whole, goal in rows:
        c = asyncio.run(_paced_once(path, size, speech[whole], whole))
        gc.collect()
        fps = c.fps_while_speaking()
        off = c.offsets()
        med = statistics.median(off) if off else float("nan")
        worst = max(off, key=abs) if off else float("nan")
        mark = "" if goal else "  (no goal)"
        print(f"{label:34s} {'whole' if whole else '20 ms':>6s} {len(c.speech):7d} {fps:13.2f} {len(c.gaps):5d} "
              f"{sum(c.gaps):7.2f}s {c.slip:6.2f}s {med * 1000:+10.0f}ms {worst * 1000:+10.0f}ms "
              f"{c.rss_growth:+7.0f}MB{mark}")
        if goal:
            ok = ok and not c.gaps and fps >= c.fps - GOALS["paced_fps_less"]
    print(f"goal: no gap and at least the frame rate less {GOALS['paced_fps_less']} while speaking, for the "
          f"streams at 1280 x 720 and the unified one: {'met' if ok else 'NOT met'}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cores", type=int, default=2, help="processors to pin the process to")
    ap.add_argument("--seconds", type=float, default=60.0, help="speech of the real-time run")
    ap.add_argument("--soak", type=float, default=300.0, help="seconds of the memory run")
    ap.add_argument("--paced", type=float, default=20.0, help="speech for the paced consumer, pushed in pieces")
    ap.add_argument("--paced-whole", type=float, default=60.0, help="speech for the paced consumer, pushed whole")
    ap.add_argument("--only", default="latency,realtime,overhead,soak,paced")
    args = ap.parse_args()
    only = set(args.only.split(","))
    cpus = sorted(os.sched_getaffinity(0))[: args.cores]
    os.sched_setaffinity(0, cpus)  # before any model loads: thread counts follow it

    from fixtures.local_avatars import pellar1_avatar
    from fixtures.real_avatars import unified_avatar

    D = _demo()
    with tempfile.TemporaryDirectory() as d:
        os.environ.setdefault("ORVANE_CACHE_DIR", os.path.join(d, "cache"))
        avatar = D.write_avatar(Path(d) / "demo_avatar.imx")
        speech, source = D.write_speech(Path(d) / "speech.wav")
        pcm = speech_pcm(speech)
        print(f"demo avatar, {len(pcm) / 2 / RATE:.2f} s of speech ({source}), pinned to cpus {cpus}")
        if "latency" in only:
            short = speech_pcm(speech, 3.0)
            avatars = [
                ("demo, own size (clock)", avatar, None),
                ("demo, 1280x720", avatar, (1280, 720)),
                ("unified (test avatar), own size", unified_avatar(Path(d) / "unified"), None),
                ("first generation (test), own size", pellar1_avatar(Path(d) / "p1", 416, 720), None),
            ]
            latency(avatars, {label: (pcm if "demo" in label else short) for label, _, _ in avatars})
        if "realtime" in only:
            realtime(avatar, speech_pcm(speech, args.seconds), args.seconds)
        if "overhead" in only:
            overhead(avatar, min(args.seconds, 30.0))
        if "paced" in only:
            unified = unified_avatar(Path(d) / "unified_paced")
            paced(
                [
                    ("demo, 1280x720", avatar, (1280, 720), False, True),
                    ("demo, own size (clock)", avatar, None, False, False),
                    ("unified (test avatar), own size", unified, None, False, True),
                    ("unified (test avatar), 1280x720", unified, (1280, 720), False, True),
                    ("demo, 1280x720", avatar, (1280, 720), True, True),
                    ("demo, own size (clock)", avatar, None, True, False),
                ],
                pcm,
                args.paced,
                args.paced_whole,
            )
        if "soak" in only:
            gc.collect()
            soak(avatar, pcm, args.soak)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
