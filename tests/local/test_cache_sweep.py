"""Sweeps: the size cap, eviction order, holds across processes, stale unpacks."""

import os
import time
from pathlib import Path

import pytest

from fixtures.avatar_cache import SharedHolder, cache, dead_pid, make_entry, set_idle  # noqa: F401

HOUR = 3600
DAY = 86400
WEEK = 604800


def names(avatars):
    return sorted(p.name for p in Path(avatars).iterdir())


def sweep(c, keep="", gb=None, monkeypatch=None):
    if gb is not None:
        monkeypatch.setenv("ORVANE_AVATAR_CACHE_GB", gb)
    c.mod._sweep(str(c.avatars), keep)


@pytest.mark.parametrize(
    "value, cap",
    [
        (None, 10_000_000_000),
        ("", 10_000_000_000),
        ("abc", 10_000_000_000),
        ("   ", 10_000_000_000),
        ("1_0", 10_000_000_000),
        ("2.5", 2_500_000_000),
        (" 1 ", 1_000_000_000),
        ("0.1", 100_000_000),
        ("+.5e1", 5_000_000_000),
        ("-3", 0),
        ("-inf", 0),
        ("1e-10", 0),
        # Not a number or infinite: the default, so sweeps keep working.
        ("nan", 10_000_000_000),
        ("inf", 10_000_000_000),
        ("Infinity", 10_000_000_000),
        # Finite but beyond any byte count: never exceeded.
        ("1e300", 2**63 - 1),
    ],
)
def test_cap_setting(cache, monkeypatch, value, cap):
    if value is None:
        monkeypatch.delenv("ORVANE_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("ORVANE_AVATAR_CACHE_GB", value)
    assert cache.mod._cache_cap_bytes() == cap


# Entries as (tag, size, idle seconds); the cap in bytes; the kept tag; the
# tags expected to survive.
@pytest.mark.parametrize(
    "entries, cap, keep, survivors",
    [
        pytest.param([("a", 500, 2 * HOUR), ("b", 500, 3 * HOUR)], 1000, None, "ab", id="total-equals-cap"),
        pytest.param([("a", 500, 2 * HOUR), ("b", 501, 3 * HOUR)], 1000, None, "a", id="one-byte-over-longest-idle-first"),
        pytest.param([("a", 400, 2 * HOUR), ("b", 400, 3 * HOUR), ("c", 400, 4 * HOUR)], 500, None, "a", id="until-at-cap"),
        pytest.param([("a", 400, 2 * HOUR), ("b", 400, 30), ("c", 400, 4 * HOUR)], 0, "a", "ab", id="cap-0-keeps-kept-and-young"),
        pytest.param([("a", 300, 5 * HOUR), ("b", 400, 5 * HOUR)], 500, None, "a", id="equal-idle-larger-first"),
        pytest.param([("a", 100, 2 * HOUR)], 50, "a", "a", id="kept-alone-over-cap"),
    ],
)
def test_eviction_table(cache, monkeypatch, entries, cap, keep, survivors):
    now = time.time()
    made = {}
    for tag, size, idle in entries:
        made[tag] = make_entry(cache.avatars, tag, size)
        os.utime(made[tag], (now - idle, now - idle))  # one clock reading: equal ages stay equal
    monkeypatch.setenv("ORVANE_AVATAR_CACHE_GB", repr(cap / 1e9))
    assert cache.mod._cache_cap_bytes() == cap
    sweep(cache, keep=str(made[keep]) if keep else "")
    assert "".join(sorted(t for t, p in made.items() if p.exists())) == survivors
    assert [n for n in names(cache.avatars) if ".tmp." in n] == []


def test_equal_idle_and_size_greater_path_goes_first(cache, monkeypatch):
    a = make_entry(cache.avatars, "a", 300)
    b = make_entry(cache.avatars, "b", 300)
    for p in (a, b):
        os.utime(p, (1_000_000_000, 1_000_000_000))
    sweep(cache, gb="3e-7", monkeypatch=monkeypatch)
    assert [p.exists() for p in sorted((a, b))] == [True, False]


def test_entries_in_use_are_kept(cache, monkeypatch):
    held_by_child = make_entry(cache.avatars, "child", 300, 5 * HOUR)
    held_here = make_entry(cache.avatars, "here", 300, 4 * HOUR)
    free = make_entry(cache.avatars, "free", 300, 3 * HOUR)
    no_marker = make_entry(cache.avatars, "bare", 300, 2 * HOUR, marker=False)
    cache.mod._hold(str(held_here))
    set_idle(held_here, 4 * HOUR)
    with SharedHolder(held_by_child / "manifest.json"):
        sweep(cache, gb="0", monkeypatch=monkeypatch)
    assert held_by_child.exists() and held_here.exists()
    assert not free.exists() and not no_marker.exists()


def test_hold_touches_every_use_keeps_one_lock_and_retries_after_a_refusal(cache):
    import fcntl

    e = make_entry(cache.avatars, "a", 300, 5 * HOUR)
    idle = lambda: time.time() - os.stat(e).st_mtime  # noqa: E731
    # Another open description holds the marker exclusively (a probe under
    # way): the shared lock is refused, the touch still happens.
    prober = os.open(e / "manifest.json", os.O_RDONLY)
    fcntl.flock(prober, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        cache.mod._hold(str(e))
        assert idle() < 60 and cache.held == {}
    finally:
        os.close(prober)
    set_idle(e, 5 * HOUR)
    cache.mod._hold(str(e))  # tried again, and now held
    assert idle() < 60 and list(cache.held) == [str(e)]
    fd = cache.held[str(e)]
    set_idle(e, 5 * HOUR)
    cache.mod._hold(str(e))  # touched again, still the one descriptor
    assert idle() < 60 and cache.held == {str(e): fd}
    assert cache.mod._in_use(str(e), 5 * HOUR)


def test_replaced_in_use_probe_is_consulted(cache, monkeypatch):
    e = make_entry(cache.avatars, "a", 300, 5 * HOUR)
    seen = []
    monkeypatch.setattr(cache.mod, "_in_use", lambda p, idle: seen.append((p, idle)) or True)
    sweep(cache, gb="0", monkeypatch=monkeypatch)
    assert e.exists() and seen[0][0] == str(e) and seen[0][1] == pytest.approx(5 * HOUR, abs=60)


@pytest.mark.parametrize("idle, stays", [(WEEK - 60, True), (WEEK + 60, False)])
def test_without_file_locks_a_week_of_idleness_decides(cache, monkeypatch, idle, stays):
    monkeypatch.setattr(cache.mod, "_fcntl", None)
    e = make_entry(cache.avatars, "a", 300, idle)
    with SharedHolder(e / "manifest.json"):
        sweep(cache, gb="0", monkeypatch=monkeypatch)
    assert e.exists() == stays


def work_dir(avatars, pid, idle, tag="w", evict=False):
    make = make_entry(avatars, tag, 50)
    name = f"{make.name}{'.evict' if evict else ''}.tmp.{pid}"
    d = make.rename(make.with_name(name))
    set_idle(d, idle)
    return d


@pytest.mark.parametrize(
    "pid_kind, idle, removed",
    [
        ("dead", HOUR - 60, False),
        ("live", HOUR + 60, False),
        ("dead", HOUR + 60, True),
        ("live", DAY + 60, True),
        ("zero", HOUR + 60, True),
        ("huge", HOUR + 60, True),
        ("beyond-int64", HOUR + 60, True),
    ],
)
@pytest.mark.parametrize("evict", [False, True])
def test_stale_work_directories(cache, monkeypatch, pid_kind, idle, removed, evict):
    pid = {
        "dead": dead_pid(),
        "live": os.getpid(),
        "zero": 0,
        "huge": 2**40,
        "beyond-int64": 10**30,
    }[pid_kind]
    d = work_dir(cache.avatars, pid, idle, evict=evict)
    # An evictable entry after it shows that the sweep went on.
    old = make_entry(cache.avatars, "old", 300, 2 * HOUR)
    sweep(cache, gb="1e-7", monkeypatch=monkeypatch)
    assert d.exists() != removed
    assert not old.exists()


def test_work_directories_are_cleared_below_the_cap_and_never_counted(cache, monkeypatch):
    big = work_dir(cache.avatars, dead_pid(), 2 * HOUR)
    (big / "fat.bin").write_bytes(b"x" * 5000)
    set_idle(big, 2 * HOUR)
    young = work_dir(cache.avatars, dead_pid(), 60, tag="y")
    (young / "fat.bin").write_bytes(b"x" * 5000)
    set_idle(young, 60)
    e = make_entry(cache.avatars, "a", 300, 2 * HOUR)
    sweep(cache, gb="1e-6", monkeypatch=monkeypatch)
    assert not big.exists() and young.exists() and e.exists()


@pytest.mark.parametrize("gb", ["nan", "inf", "1e300"])
def test_unbounded_or_broken_cap_still_clears_stale_unpacks(cache, monkeypatch, gb):
    stale = work_dir(cache.avatars, dead_pid(), 2 * HOUR)
    e = make_entry(cache.avatars, "a", 300, 2 * HOUR)
    sweep(cache, gb=gb, monkeypatch=monkeypatch)
    assert not stale.exists() and e.exists()


def test_only_the_caches_own_names_are_touched(cache, tmp_path, monkeypatch):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.bin").write_bytes(b"p" * 100)
    cache.avatars.mkdir(parents=True)
    foreign = cache.avatars / "my-notes"
    foreign.mkdir()
    (foreign / "n.txt").write_bytes(b"n" * 5000)
    upper = cache.avatars / ("sha256-" + "A" * 32)
    upper.mkdir()
    tmp_like = cache.avatars / "backup.tmp.1"
    tmp_like.mkdir()
    (cache.avatars / ".hidden").mkdir()
    (cache.avatars / "plain.file").write_bytes(b"f")
    (cache.avatars / ("sha256-" + "b" * 32)).symlink_to(outside)
    for p in (foreign, upper, tmp_like, cache.avatars / ".hidden"):
        set_idle(p, 3 * DAY)
    victim = make_entry(cache.avatars, "v", 300, 2 * HOUR)
    (victim / "link-out").symlink_to(outside)
    (victim / "link-file").symlink_to(outside / "precious.bin")
    set_idle(victim, 2 * HOUR)
    kept = make_entry(cache.avatars, "k", 300, 1.5 * HOUR)
    # 500 bytes: the foreign 5000 do not count, so one eviction is enough.
    sweep(cache, gb="5e-7", monkeypatch=monkeypatch)
    assert foreign.exists() and upper.exists() and tmp_like.exists() and (cache.avatars / ".hidden").exists()
    assert (cache.avatars / "plain.file").exists() and (cache.avatars / ("sha256-" + "b" * 32)).is_symlink()
    assert not victim.exists() and kept.exists()
    assert (outside / "precious.bin").read_bytes() == b"p" * 100


@pytest.mark.parametrize("avatars", ["missing", "only-noise"])
def test_sweep_of_an_empty_or_missing_cache_is_quiet(cache, monkeypatch, avatars):
    if avatars == "only-noise":
        cache.avatars.mkdir(parents=True)
        (cache.avatars / ".idx").mkdir()
        (cache.avatars / "f").write_text("x")
        (cache.avatars / "l").symlink_to("/")
    before = sorted(os.listdir(cache.avatars)) if cache.avatars.exists() else None
    sweep(cache, gb="0", monkeypatch=monkeypatch)
    # Nothing that is not an entry is touched, and a missing cache is not made.
    assert (sorted(os.listdir(cache.avatars)) if cache.avatars.exists() else None) == before


def test_disk_usage_counts_links_by_their_own_size(cache, tmp_path):
    d = tmp_path / "tree"
    (d / "sub").mkdir(parents=True)
    (d / "a.bin").write_bytes(b"x" * 100)
    (d / "sub" / "b.bin").write_bytes(b"y" * 50)
    big = tmp_path / "big.bin"
    big.write_bytes(b"z" * 100_000)
    (d / "to-big").symlink_to(big)
    (d / "to-dir").symlink_to(tmp_path)
    (d / "broken").symlink_to(tmp_path / "nothing-here")
    link_sizes = sum(os.lstat(d / n).st_size for n in ("to-big", "broken"))
    assert cache.mod._du(str(d)) == 150 + link_sizes
    assert cache.mod._du(str(tmp_path / "nothing-here")) == 0


@pytest.mark.parametrize("pid, alive", [(os.getpid(), True), (1, True), (0, False), (-5, False), (2**31, False), (10**40, False)])
def test_pid_alive(cache, pid, alive):
    assert cache.mod._pid_alive(pid) is alive


def test_dead_pid_is_not_alive(cache):
    assert cache.mod._pid_alive(dead_pid()) is False
