"""Eight processes materialise and sweep the same few avatars at once."""

import json
import os
import subprocess
import sys
import time

from fixtures.avatar_cache import avatar_members, make_avatar

WORKERS = 8
MIN_CALLS = 5

WORKER = r"""
import json, os, random, sys, time
import orvane._offline as off
import orvane._open as o

files, expected, barrier, duration, min_calls, hard_limit = json.loads(sys.argv[1])
real_unfold = off.unfold_imx
unpacks = 0
def counting_unfold(f, d):
    global unpacks
    unpacks += 1
    real_unfold(f, d)
off.unfold_imx = counting_unfold

rng = random.Random(os.getpid())
bad, calls = [], 0
# Start together: each worker announces itself once loaded, and all begin when
# the parent has seen every one, however slowly a loaded machine starts them.
open(os.path.join(barrier, f"ready.{os.getpid()}"), "w").close()
go = os.path.join(barrier, "go")
while not os.path.exists(go):
    time.sleep(0.001)
start = time.monotonic()
# Run for the whole window and until this worker has made a few calls itself,
# so that a worker starved of CPU still takes part.
while time.monotonic() < start + duration or (calls < min_calls and time.monotonic() < start + hard_limit):
    i = rng.randrange(len(files))
    o._SWEPT = False  # make every call sweep
    try:
        d = o._materialise(files[i])
    except Exception as e:
        bad.append(f"{type(e).__name__}: {e} ({getattr(e, 'detail', None)!r})")
        continue
    calls += 1
    if d not in o._HELD:
        # Only a held entry is safe from the other workers' sweeps.
        bad.append(f"{d} handed out without a hold")
    for rel, size in expected[i].items():
        try:
            got = os.stat(os.path.join(d, rel)).st_size
        except OSError:
            bad.append(f"{d} handed out without {rel}")
            continue
        if got != size:
            bad.append(f"{d}/{rel}: {got} bytes, expected {size}")
    # Let go as an ending process would, and make the entry old enough to evict.
    for fd in o._HELD.values():
        os.close(fd)
    o._HELD.clear()
    t = time.time() - 7200
    try:
        os.utime(d, (t, t))
    except OSError:
        pass
print(json.dumps({"calls": calls, "unpacks": unpacks, "bad": bad[:20]}))
"""


def test_concurrent_materialise_and_sweep_hand_out_only_complete_entries(tmp_path):
    files, expected = [], []
    for tag in "abc":
        files.append(make_avatar(tmp_path / f"{tag}.imx", tag, payload=20_000))
        expected.append({name: len(data) for name, data in avatar_members(tag, 20_000)})
    root = tmp_path / "cache"
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    env = dict(os.environ, ORVANE_CACHE_DIR=str(root), ORVANE_AVATAR_CACHE_GB="3e-5")  # room for one entry
    arg = json.dumps([files, expected, str(barrier), 2.5, MIN_CALLS, 60.0])
    procs = [
        subprocess.Popen([sys.executable, "-c", WORKER, arg], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(WORKERS)
    ]
    deadline = time.monotonic() + 120
    while len(os.listdir(barrier)) < WORKERS:
        assert all(p.poll() is None for p in procs), [p.communicate() for p in procs if p.poll() is not None]
        assert time.monotonic() < deadline, "workers did not start"
        time.sleep(0.01)
    (barrier / "go").touch()
    results = []
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
        results.append(json.loads(out))

    assert [r["bad"] for r in results] == [[]] * WORKERS
    assert all(r["calls"] >= MIN_CALLS for r in results), results
    assert sum(r["unpacks"] for r in results) > len(files)  # entries were evicted and made again
    avatars = root / "avatars"
    assert [n for n in os.listdir(avatars) if ".tmp." in n] == []
    for entry in (p for p in avatars.iterdir() if not p.name.startswith(".")):
        assert (entry / "manifest.json").is_file()
