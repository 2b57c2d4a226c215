"""Thread counts of the native engines."""
import os

PELLAR1 = "pellar1"
ONDREL2 = "ondrel2"

_CAPS = {PELLAR1: 4, ONDREL2: 8}


def _usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_threads(engine):
    """Intra-op threads for `engine`: its cap, or fewer on a smaller machine."""
    return max(1, min(_CAPS.get(engine, 4), _usable_cpus()))
