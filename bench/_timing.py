"""Timing shared by the benchmark scripts: wall-clock times of repeated calls."""
import statistics
import time


def run_times(fn, repeat, warmup=False, pause=0.0):
    """Seconds taken by each of `repeat` calls of fn, after one untimed call
    when `warmup` (page faults, pool creation), each after `pause` seconds of
    sleep when given (threads that have gone idle, as between a program's
    chunks)."""
    if warmup:
        fn()
    times = []
    for _ in range(repeat):
        if pause:
            time.sleep(pause)
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def median_time(fn, repeat, pause=0.0):
    """Median seconds per call, after a warm-up call."""
    return statistics.median(run_times(fn, repeat, warmup=True, pause=pause))
