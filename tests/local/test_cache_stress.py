"""Eight processes materialise and sweep the same few avatars at once."""

import json
import os
import subprocess
import sys
import time

from fixtures.avatar_cache import avatar_members, make_avatar

WORKER = r"""
import json, os, random, sys, time
import orvane._offline as off
import orvane._open as o

files, expected, start, duration = json.loads(sys.argv[1])
real_unfold = off.unfold_imx
unpacks = 0
def counting_unfold(f, d):
    global unpacks
    unpacks += 1
    real_unfold(f, d)
off.unfold_imx = counting_unfold

rng = random.Random(os.getpid())
bad, calls = [], 0
while time.time() < start:
    time.sleep(0.001)
while time.time() < start + duration:
    i = rng.randrange(len(files))
    o._SWEPT = False  # make every call sweep
    try:
        d = o._materialise(files[i])
    except Exception as e:
        bad.append(f"{type(e).__name__}: {e} ({getattr(e, 'detail', None)!r})")
        continue
    calls += 1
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
    env = dict(os.environ, ORVANE_CACHE_DIR=str(root), ORVANE_AVATAR_CACHE_GB="3e-5")  # room for one entry
    start = time.time() + 1.0
    arg = json.dumps([files, expected, start, 2.5])
    procs = [
        subprocess.Popen([sys.executable, "-c", WORKER, arg], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(8)
    ]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        results.append(json.loads(out))

    assert [r["bad"] for r in results] == [[]] * 8
    assert all(r["calls"] > 0 for r in results)
    assert sum(r["unpacks"] for r in results) > len(files)  # entries were evicted and made again
    avatars = root / "avatars"
    assert [n for n in os.listdir(avatars) if ".tmp." in n] == []
    for entry in (p for p in avatars.iterdir() if not p.name.startswith(".")):
        assert (entry / "manifest.json").is_file()
