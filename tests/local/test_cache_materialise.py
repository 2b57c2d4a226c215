"""Avatar files become cache entries once per content; hits, misses and key memos."""

import errno
import fcntl
import os
import shutil
import socket
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import orvane._offline
from fixtures.avatar_cache import AVATAR_FILES, ExclusiveHolder, avatar_members, cache, key_of, make_avatar  # noqa: F401

from orvane._errors import Failed, InvalidAvatar


def memos(c):
    idx = c.avatars / ".idx"
    return sorted(p.name for p in idx.iterdir()) if idx.is_dir() else []


def work_dirs(c):
    return sorted(p.name for p in c.avatars.iterdir() if ".tmp." in p.name) if c.avatars.exists() else []


def replace_content_keeping_stat(path, data):
    """New bytes of the same length in the same inode, mtime put back."""
    st = os.stat(path)
    assert len(data) == st.st_size
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (st.st_ino, st.st_size, st.st_mtime_ns)


@pytest.fixture
def sweeps(cache, monkeypatch):
    calls = []
    real = cache.mod._sweep
    monkeypatch.setattr(cache.mod, "_sweep", lambda a, k: (calls.append((a, k)), real(a, k)))
    return calls


@pytest.fixture
def unfolds(monkeypatch):
    calls = []
    real = orvane._offline.unfold_imx
    monkeypatch.setattr(orvane._offline, "unfold_imx", lambda f, d: (calls.append((f, d)), real(f, d)))
    return calls


@pytest.mark.parametrize("link", [False, True])
def test_directory_passes_through_untouched(cache, tmp_path, link):
    d = tmp_path / "unpacked"
    d.mkdir()
    arg = str(d)
    if link:
        (tmp_path / "ln").symlink_to(d)
        arg = str(tmp_path / "ln")
    assert cache.mod._materialise(arg) is arg
    assert not cache.root.exists()


def test_missing_file_raises_the_status_error(cache, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        cache.mod._materialise(str(tmp_path / "nope.imx"))
    assert e.value.filename == str(tmp_path / "nope.imx")
    assert not cache.root.exists()


def test_miss_then_hit_reads_no_byte_of_the_file(cache, tmp_path, sweeps, unfolds):
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = cache.mod._materialise(src)

    assert dest == os.path.join(str(cache.root), "avatars", key_of(src))
    for rel in AVATAR_FILES:
        assert (Path(dest) / rel).is_file(), rel
    assert (Path(dest) / "manifest.json").read_bytes() == dict(avatar_members("a"))["manifest.json"]
    [memo] = memos(cache)
    assert (cache.avatars / ".idx" / memo).read_text() == key_of(src)[len("sha256-"):]
    assert work_dirs(cache) == []
    assert cache.mod._SWEPT is True and len(sweeps) == 1 and sweeps[0][1] == dest
    assert dest in cache.held

    # Same size, mtime and inode but other bytes: a hit that hashed the file
    # would get another key and unpack again.
    replace_content_keeping_stat(src, bytes(b ^ 0xFF for b in Path(src).read_bytes()))
    assert cache.mod._materialise(src) == dest
    assert len(unfolds) == 1 and len(sweeps) == 1


@pytest.mark.parametrize(
    "memo_text, memo_used",
    [
        ("0123456789abcdef0123456789abcdef\n", True),
        ("  0123456789abcdef0123456789abcdef  ", True),
        ("0123456789ABCDEF0123456789ABCDEF", False),
        ("0123456789abcdef", False),
        ("", False),
        ("0123456789abcdef0123456789abcdeg", False),
    ],
)
def test_memo_is_trusted_only_when_well_formed(cache, tmp_path, memo_text, memo_used):
    src = make_avatar(tmp_path / "a.imx", "a")
    real = key_of(src)
    cache.mod._materialise(src)
    [memo] = memos(cache)
    (cache.avatars / ".idx" / memo).write_text(memo_text)

    key = cache.mod._content_key(src, os.stat(src), str(cache.avatars))
    if memo_used:
        assert key == "sha256-" + memo_text.strip()
    else:
        assert key == real
        assert (cache.avatars / ".idx" / memo).read_text() == real[len("sha256-"):]


def test_other_path_or_mtime_gives_a_new_memo_and_the_same_entry(cache, tmp_path, unfolds):
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = cache.mod._materialise(src)
    copy = tmp_path / "copy.imx"
    shutil.copyfile(src, copy)
    assert cache.mod._materialise(str(copy)) == dest
    st = os.stat(src)
    os.utime(src, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    assert cache.mod._materialise(src) == dest
    assert len(memos(cache)) == 3 and len(unfolds) == 1


def test_changed_content_gives_a_new_entry_and_keeps_the_old(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    old = cache.mod._materialise(src)
    make_avatar(tmp_path / "a.imx", "b")
    new = cache.mod._materialise(src)
    assert new != old and Path(old, "manifest.json").is_file() and Path(new, "manifest.json").is_file()


def test_unwritable_memo_directory_hashes_every_time(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    cache.avatars.mkdir(parents=True)
    (cache.avatars / ".idx").write_text("not a directory")
    first = cache.mod._materialise(src)
    assert os.path.basename(first) == key_of(src)
    replace_content_keeping_stat(src, Path(make_avatar(tmp_path / "b.imx", "b")).read_bytes())
    assert os.path.basename(cache.mod._materialise(src)) == key_of(src) != os.path.basename(first)


@pytest.mark.parametrize(
    "unfold_error, public, message",
    [
        (ValueError("not an IMX container"), InvalidAvatar, "that is not a usable avatar"),
        (PermissionError(errno.EACCES, "denied"), Failed, "could not prepare that avatar"),
        (OSError(errno.ENOSPC, "no space"), Failed, "could not prepare that avatar"),
    ],
)
def test_unpack_failures_map_to_public_errors_and_leave_nothing(cache, tmp_path, monkeypatch, unfold_error, public, message):
    src = make_avatar(tmp_path / "a.imx", "a")

    def failing(file, directory):
        Path(directory, "half.bin").write_bytes(b"partial")
        raise unfold_error

    monkeypatch.setattr(orvane._offline, "unfold_imx", failing)
    with pytest.raises(public) as e:
        cache.mod._materialise(src)
    assert str(e.value) == message
    assert e.value.detail is unfold_error
    assert e.value.__cause__ is None
    assert [p.name for p in cache.avatars.iterdir() if p.name != ".idx"] == []


def test_a_file_that_is_not_an_avatar_is_invalid(cache, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"PK\x03\x04 definitely not an IMX container")
    with pytest.raises(InvalidAvatar, match="that is not a usable avatar"):
        cache.mod._materialise(str(junk))


def test_avatar_file_that_cannot_be_read_is_failed(cache, tmp_path):
    # A socket has a status but cannot be opened for reading.
    sockdir = tempfile.mkdtemp(dir="/tmp")
    try:
        path = os.path.join(sockdir, "a.imx")
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path)
            with pytest.raises(Failed, match="could not prepare that avatar") as e:
                cache.mod._materialise(path)
        assert isinstance(e.value.detail, OSError) and e.value.detail.filename == path
        assert not cache.root.exists()
    finally:
        shutil.rmtree(sockdir)


@pytest.mark.parametrize("leftover", ["empty", "files"])
def test_leftover_unpack_directory_of_this_process_is_replaced(cache, tmp_path, leftover):
    src = make_avatar(tmp_path / "a.imx", "a")
    tmp = cache.avatars / f"{key_of(src)}.tmp.{os.getpid()}"
    tmp.mkdir(parents=True)
    if leftover == "files":
        (tmp / "stale.bin").write_bytes(b"old")
        (tmp / "sub").mkdir()
    dest = cache.mod._materialise(src)
    assert not tmp.exists() and not Path(dest, "stale.bin").exists()


def test_leftover_link_in_place_of_the_unpack_directory_is_not_followed(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "keep.txt").write_text("keep")
    cache.avatars.mkdir(parents=True)
    (cache.avatars / f"{key_of(src)}.tmp.{os.getpid()}").symlink_to(elsewhere)
    dest = cache.mod._materialise(src)
    assert Path(dest, "manifest.json").is_file()
    assert sorted(os.listdir(elsewhere)) == ["keep.txt"]


@pytest.mark.parametrize("content, ok", [(None, True), ("stray.bin", False)])
def test_directory_already_at_the_entry_name(cache, tmp_path, content, ok):
    src = make_avatar(tmp_path / "a.imx", "a")
    squat = cache.avatars / key_of(src)
    squat.mkdir(parents=True)
    if content:
        (squat / content).write_bytes(b"?")
    if ok:
        assert Path(cache.mod._materialise(src), "manifest.json").is_file()
    else:
        with pytest.raises(Failed, match="could not prepare that avatar") as e:
            cache.mod._materialise(src)
        assert isinstance(e.value.detail, OSError)
        assert work_dirs(cache) == []


def test_lost_race_uses_the_winners_entry_without_sweeping(cache, tmp_path, monkeypatch, sweeps):
    src = make_avatar(tmp_path / "a.imx", "a")
    real = orvane._offline.unfold_imx
    dest = cache.avatars / key_of(src)

    def racing(file, directory):
        winner = cache.avatars / "winner"
        winner.mkdir()
        real(file, str(winner))
        os.rename(winner, dest)  # the other process publishes first
        real(file, directory)

    monkeypatch.setattr(orvane._offline, "unfold_imx", racing)
    assert cache.mod._materialise(src) == str(dest)
    assert sweeps == [] and cache.mod._SWEPT is False
    assert str(dest) in cache.held and work_dirs(cache) == []
    monkeypatch.setattr(orvane._offline, "unfold_imx", real)
    cache.mod._materialise(src)  # the next hit still sweeps
    assert len(sweeps) == 1


def test_first_hit_sweeps_later_hits_do_not_every_unpack_does(cache, tmp_path, sweeps):
    a = make_avatar(tmp_path / "a.imx", "a")
    b = make_avatar(tmp_path / "b.imx", "b")
    cache.mod._materialise(a)  # unpack
    cache.mod._SWEPT = False  # a fresh process sharing the cache
    cache.mod._materialise(a)  # first hit
    cache.mod._materialise(a)  # later hit
    cache.mod._materialise(b)  # unpack
    assert len(sweeps) == 3


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", "avatars"),
        ("rel/root", os.path.join("rel/root", "avatars")),
        ("~/c", None),
    ],
)
def test_cache_root_setting(cache, tmp_path, monkeypatch, value, expected):
    monkeypatch.setenv("ORVANE_CACHE_DIR", value)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = cache.mod._materialise(src)
    if expected is None:
        expected = str(tmp_path / "home" / "c" / "avatars")
    assert dest == os.path.join(expected, key_of(src))
    assert Path(tmp_path, dest, "manifest.json").is_file()


def test_cache_root_default_is_under_home(monkeypatch, tmp_path):
    import orvane._open as mod

    monkeypatch.delenv("ORVANE_CACHE_DIR", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert mod._cache_root() == str(tmp_path / ".cache" / "orvane")


def test_hit_on_an_entry_being_evicted_becomes_a_miss(cache, tmp_path, unfolds):
    """An evictor holds the exclusive lock and then sets the entry aside while
    the hit waits for it: the hit must not hand out that entry but a complete
    new one."""
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = Path(cache.mod._materialise(src))
    for fd in cache.held.values():
        os.close(fd)
    cache.held.clear()
    evictor = os.open(dest / "manifest.json", os.O_RDONLY)
    fcntl.flock(evictor, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def evict():
        time.sleep(0.2)
        aside = dest.with_name(dest.name + ".evict.tmp.1")
        os.rename(dest, aside)
        os.close(evictor)
        shutil.rmtree(aside)

    t = threading.Thread(target=evict)
    t.start()
    try:
        assert cache.mod._materialise(src) == str(dest)
    finally:
        t.join()
    assert len(unfolds) == 2
    for rel in AVATAR_FILES:
        assert (dest / rel).is_file()
    fd = cache.held[str(dest)]
    assert os.fstat(fd).st_ino == os.stat(dest / "manifest.json").st_ino


def test_hit_on_an_entry_locked_exclusively_for_good_is_handed_out_as_it_is(cache, tmp_path, unfolds):
    """Another process keeps the marker locked exclusively and never lets go
    (an evictor stopped mid-way, a debugger, another tool): the hit gives the
    entry back without a hold, unpacks nothing and does not fail."""
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = Path(cache.mod._materialise(src))
    for fd in cache.held.values():
        os.close(fd)
    cache.held.clear()
    with ExclusiveHolder(dest / "manifest.json") as holder:
        assert cache.mod._materialise(src) == str(dest)
        assert holder.proc.poll() is None  # returned while the lock is still taken
        assert cache.held == {}
    assert len(unfolds) == 1 and work_dirs(cache) == []
    for rel in AVATAR_FILES:
        assert (dest / rel).is_file()
    # The refusal is not remembered: once the lock is gone, the next hit holds.
    assert cache.mod._materialise(src) == str(dest) and list(cache.held) == [str(dest)]


def test_hit_whose_marker_vanishes_before_the_hold_becomes_a_miss(cache, tmp_path, monkeypatch, unfolds):
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = Path(cache.mod._materialise(src))
    real_hold = cache.mod._hold
    state = {"first": True}

    def hold_after_eviction(d):
        if state.pop("first", False):
            shutil.rmtree(d)
        real_hold(d)

    monkeypatch.setattr(cache.mod, "_hold", hold_after_eviction)
    assert cache.mod._materialise(src) == str(dest)
    assert (dest / "manifest.json").is_file() and len(unfolds) == 2


def test_held_record_of_a_replaced_entry_is_renewed(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = Path(cache.mod._materialise(src))
    old_fd = cache.held[str(dest)]
    shutil.rmtree(dest)  # removed behind the cache's back, then made anew
    cache.mod._materialise(src)
    fd = cache.held[str(dest)]
    assert fd != old_fd or os.fstat(fd).st_ino == os.stat(dest / "manifest.json").st_ino
    assert os.fstat(fd).st_ino == os.stat(dest / "manifest.json").st_ino


def test_threads_of_one_process_take_turns(cache, tmp_path, monkeypatch):
    src = make_avatar(tmp_path / "a.imx", "a", payload=200_000)
    real = orvane._offline.unfold_imx

    def slow(file, directory):
        real(file, directory)
        time.sleep(0.05)  # let the other thread in while this unpack is open

    monkeypatch.setattr(orvane._offline, "unfold_imx", slow)
    with ThreadPoolExecutor(4) as pool:
        dests = list(pool.map(lambda _: cache.mod._materialise(src), range(4)))
    assert len(set(dests)) == 1
    for rel in AVATAR_FILES:
        assert (Path(dests[0]) / rel).is_file()
    assert work_dirs(cache) == []


def test_path_with_a_nul_is_refused(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    with pytest.raises(ValueError, match="null byte"):
        cache.mod._materialise(src + "\0.ignored")
    assert not cache.root.exists()


def test_without_file_locks_a_hit_only_touches(cache, tmp_path, monkeypatch):
    monkeypatch.setattr(cache.mod, "_fcntl", None)
    src = make_avatar(tmp_path / "a.imx", "a")
    dest = cache.mod._materialise(src)
    os.utime(dest, (1_000_000_000, 1_000_000_000))
    assert cache.mod._materialise(src) == dest
    assert cache.held == {} and os.stat(dest).st_mtime > 1_000_000_000 + 86400
