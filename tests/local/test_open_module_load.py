"""Loading orvane._open: its settings, the names it binds, and what it leaves
alone.  Each case loads the module in a fresh interpreter, since a module is
loaded once per process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest


def load(code="", env_value=None, unset=False, prelude=""):
    env = dict(os.environ)
    env.pop("ORVANE_RENDER_QUIET", None)
    if not unset and env_value is not None:
        env["ORVANE_RENDER_QUIET"] = env_value
    script = prelude + "\nimport orvane._open as m\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)


@pytest.mark.parametrize(
    "value, quiet",
    [(None, 10.0), ("2.5", 2.5), (" 3 ", 3.0), ("-1", -1.0), ("0", 0.0), ("1e1", 10.0), ("1_0", 10.0)],
)
def test_quiet_setting(value, quiet):
    r = load("print(repr(m._QUIET))", value)
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) == quiet and "." in r.stdout  # always a float


@pytest.mark.parametrize("value", ["abc", "", "10s", "inf", "-inf", "nan", "1e400"])
def test_unusable_quiet_setting_fails_the_load(value):
    r = load(
        "",
        value,
        prelude=textwrap.dedent(
            """
            import sys
            try:
                import orvane._open
            except ValueError as e:
                print(type(e).__name__, e)
                sys.exit(3)
            """
        ),
    )
    assert r.returncode == 3, (r.stdout, r.stderr)
    assert r.stdout.startswith("ValueError ")
    assert repr(value) in r.stdout


def test_names_bound_at_load():
    r = load(
        """
        import json, re, typing, builtins, logging, os, subprocess, time
        import orvane._errors as e
        out = {
            "modules": [getattr(m, n) is globals()[n] for n in
                        ("builtins", "logging", "os", "re", "subprocess", "time")],
            "typing": [m.Iterator is typing.Iterator, m.NamedTuple is typing.NamedTuple],
            "errors": [getattr(m, n) is getattr(e, n) for n in
                       ("AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse")],
            "log": [m._log.name, m._log.handlers, m._log.level],
            "rate": m._SAMPLE_RATE,
            "code": [m._CODE.pattern, m._CODE.flags == re.compile("").flags],
            "sets": {n: sorted(getattr(m, n)) for n in ("_SESSION", "_FIXTURE", "_LITERT", "_UNIFIED")},
            "frozen": all(type(getattr(m, n)) is frozenset
                          for n in ("_SESSION", "_FIXTURE", "_LITERT", "_UNIFIED")),
            "short": m._SHORT_FRAC, "cache_gb": m._DEFAULT_CACHE_GB,
            "idle": m._EVICT_MIN_IDLE_S, "tmp": m._TMP_RE.pattern,
            "tmp_pid": m._TMP_RE.match("sha256-ab.tmp.123").group(1),
            "held": m._HELD, "swept": m._SWEPT, "fcntl": m._fcntl.__name__,
            "stats": [m.RenderStats._fields, m.RenderStats.__module__, issubclass(m.RenderStats, tuple)],
            "public": [callable(m.open), m.open is not builtins.open, hasattr(m, "__all__")],
        }
        print(json.dumps(out))
        """
    )
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert all(out["modules"]) and all(out["typing"]) and all(out["errors"])
    assert out["log"] == ["orvane", [], 0]
    assert out["rate"] == 16000
    assert out["code"] == ["^[A-Z][A-Z0-9]{9}$", True]
    assert out["sets"] == {
        "_SESSION": ["pellar2-golden", "pellar2-light"],
        "_FIXTURE": ["pellar1"],
        "_LITERT": ["ondrel2"],
        "_UNIFIED": ["pellar2-unified"],
    }
    assert out["frozen"]
    assert (out["short"], out["cache_gb"], out["idle"]) == (0.02, 10.0, 3600)
    assert out["tmp"] == r"^.+\.tmp\.(\d+)$" and out["tmp_pid"] == "123"
    assert (out["held"], out["swept"], out["fcntl"]) == ({}, False, "fcntl")
    assert out["stats"] == [["frames", "render_seconds", "render_fps"], "orvane._open", True]
    assert out["public"] == [True, True, False]


def test_without_file_locks_the_module_still_loads():
    r = load("print(m._fcntl)", prelude="import sys; sys.modules['fcntl'] = None")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"


def test_a_missing_error_module_fails_the_load():
    r = load(prelude="import sys; sys.modules['orvane._errors'] = None")
    assert r.returncode != 0
    assert "ImportError" in r.stderr or "ModuleNotFoundError" in r.stderr


def test_loading_leaves_nothing_behind():
    r = load(
        """
        import threading, json
        after = sorted(os.listdir("/proc/self/fd"))
        kids = open("/proc/self/task/%d/children" % os.getpid()).read().split()
        heavy = [n for n in ("orvane._session", "orvane._imx_engine", "orvane._core", "numpy", "av")
                 if n in sys.modules]
        print(json.dumps([threading.active_count(), before == after, kids, heavy]))
        """,
        prelude="import os, sys; before = sorted(os.listdir('/proc/self/fd'))",
    )
    assert r.returncode == 0, r.stderr
    threads, same_fds, kids, heavy = json.loads(r.stdout)
    assert threads == 1 and same_fds and kids == [] and heavy == []


def test_importing_the_package_does_not_load_the_render_module():
    r = subprocess.run(
        [sys.executable, "-c",
         "import sys, orvane; print('orvane._open' in sys.modules); "
         "orvane.open; print('orvane._open' in sys.modules)"],
        capture_output=True, text=True,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "True"]
