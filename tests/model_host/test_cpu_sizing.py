"""Processor and interpreter thread sizing, as the module exposes it."""

import os
import subprocess
import sys

import pytest

from orvane._ondrel2 import _model_host as mh


def test_effective_cpu_count_respects_this_machine():
    n = mh.effective_cpu_count()
    assert 1 <= n <= (os.cpu_count() or 8)
    assert n <= len(os.sched_getaffinity(0))


def test_affinity_of_the_calling_process_limits_the_count(tmp_path):
    script = (
        "import os\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "from orvane._ondrel2 import _model_host as mh\n"
        "print(mh.effective_cpu_count(), mh.default_threads(), mh.default_threads(2, 8))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("LIBVORTA_THREADS", None)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                         text=True, timeout=60, check=True).stdout.split()
    assert out == ["1", "1", "1"]


@pytest.mark.parametrize(
    "env, args, expect",
    [
        ("12", (1, 0), 12),
        (None, (1, 6), 6),
        ("12", (1, 5), 5),
        ("0", (1, 0), "auto"),
        ("-3", (1, -5), "auto"),
        ("", (1, False), "auto"),
        (None, (1, None), "auto"),
        (None, (1, 6.9), 6),
        (None, (1, "7"), 7),
    ],
)
def test_default_threads_sources(monkeypatch, env, args, expect):
    if env is None:
        monkeypatch.delenv("LIBVORTA_THREADS", raising=False)
    else:
        monkeypatch.setenv("LIBVORTA_THREADS", env)
    want = min(mh.effective_cpu_count(), 24) if expect == "auto" else expect
    assert mh.default_threads(*args) == want


def test_default_threads_keywords_and_interpreter_cap(monkeypatch):
    monkeypatch.delenv("LIBVORTA_THREADS", raising=False)
    cap = max(1, mh.effective_cpu_count() // 2)
    assert mh.default_threads(n_interpreters=2, requested=10**30) == cap
    assert mh.default_threads(requested=10**30) > 2**62


@pytest.mark.parametrize("value", ["many", " ", "1.5", "0x10"])
def test_libvorta_threads_not_an_integer_is_value_error(monkeypatch, value):
    monkeypatch.setenv("LIBVORTA_THREADS", value)
    with pytest.raises(ValueError) as expected:
        int(value)
    with pytest.raises(ValueError) as info:
        mh.default_threads(1, 0)
    assert str(info.value) == str(expected.value)
    assert mh.default_threads(1, 3) == 3  # read only when no count is given


def test_requested_that_is_no_integer_is_refused():
    with pytest.raises(ValueError):
        mh.default_threads(1, "six")
    with pytest.raises(TypeError):
        mh.default_threads(1, object())
