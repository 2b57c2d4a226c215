"""The renderer's objects hold Python objects (packs, noise sources, sessions,
recordings, the caller's documents); a reference cycle through any of them is
freed by the cycle collector, and a process that leaves such cycles behind
exits without nanobind's leak report. A long-running voice agent builds fresh
stream objects per session and must not keep the old ones."""

import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from fixtures.unified_pack import write_identity, write_pack
from orvane._p2u import host

N = 3  # cycles per class


class Box:
    """An object with a __dict__, to close a cycle through."""


class Hyst(float):
    """A hysteresis factor that can carry attributes."""


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    root = tmp_path_factory.mktemp("gc")
    pack_dir = str(write_pack(root / "pack"))
    id_path = str(write_identity(root / "identity.npz", src_hw=16))
    pk = host.Pack(pack_dir)
    idn = host.Identity(id_path, None)
    return pack_dir, id_path, pk, idn


def _idv129(idn):
    return np.concatenate([np.ravel(idn.idv), np.ravel(idn.pose)])


def _blink_args(pk, idn, noise):
    emap = host.EyeMap(idn.e_img, pk.P)
    return (pk.e3, emap, pk.P, pk.d, pk.c, 7, idn.shift, noise)


# Each maker builds one cycle that runs through a reference the object of the
# class holds (not only through its own __dict__) and returns nothing.
def _pack(parts):
    pk = host.Pack(parts[0])
    pk.j["self"] = pk


def _identity(parts):
    doc = {}
    doc["idn"] = host.Identity(parts[1], doc)


def _numpy_noise(parts):
    n, b = host.NumpyNoise(1), Box()
    n.rng = b
    b.n = n


def _rec_noise(parts):
    r = host.RecNoise({"code": [1], "u": [0.5], "x0": [[0.0]]})
    r.codes.append(r)


def _enc(parts):
    b = Box()
    b.enc = host.Enc(b)


def _enc_pair(parts):
    e, b = host.EncPair(parts[2]), Box()
    e.trunk_in = b
    b.e = e


def _dets(parts):
    pk, idn = parts[2], parts[3]
    b = Box()
    b.d = host.DetS(pk, idn.idv, noise=[b])


def _headl(parts):
    pk, idn = parts[2], parts[3]
    n = host.NumpyNoise(2)
    n.owner = host.HeadL(pk, _idv129(idn), n)


def _e3copen(parts):
    pk, idn = parts[2], parts[3]
    noise = host.AR2Noise(pk.e3.res, 3)
    noise.owner = host.E3COpen(*_blink_args(pk, idn, noise))


def _e3xbopen(parts):
    pk, idn = parts[2], parts[3]
    xc = host.XCal(idn.xcal_m, pk.P)
    xc.owner = host.E3XBOpen(*_blink_args(pk, idn, host.AR2Noise(pk.e3.res, 3)), xc=xc)


def _retr(parts):
    hyst = Hyst(0.85)
    hyst.r = host.Retr(parts[3], hyst)


def _renderer(parts):
    idn = host.Identity(parts[1], None)
    idn.doc = host.Renderer(parts[2], idn)


CYCLES = [
    ("Pack", _pack), ("Identity", _identity), ("NumpyNoise", _numpy_noise), ("RecNoise", _rec_noise),
    ("Enc", _enc), ("EncPair", _enc_pair), ("DetS", _dets), ("HeadL", _headl), ("E3COpen", _e3copen),
    ("E3XBOpen", _e3xbopen), ("Retr", _retr), ("Renderer", _renderer),
]


def _live(cls):
    return sum(1 for o in gc.get_objects() if type(o) is cls)


@pytest.mark.parametrize("name, make", CYCLES, ids=[c[0] for c in CYCLES])
def test_a_cycle_through_a_held_reference_is_collected(parts, name, make):
    cls = getattr(host, name)
    gc.collect()
    before = _live(cls)
    gc.disable()  # no collection before the cycles are all counted
    try:
        for _ in range(N):
            make(parts)
        assert _live(cls) == before + N
    finally:
        gc.enable()
    gc.collect()
    assert _live(cls) == before


def test_cycles_left_at_exit_are_not_reported_as_leaks(tmp_path):
    # Every stream object of a rendered avatar, each caught in a cycle, left
    # for the interpreter's exit; the collector frees them all before nanobind
    # counts the instances still alive.
    script = textwrap.dedent(f"""
        import numpy as np
        from fixtures.unified_pack import write_identity, write_pack
        from orvane._p2u import host
        import test_gc_cycles as t

        parts = (str(write_pack({str(tmp_path / 'pack')!r})),
                 str(write_identity({str(tmp_path / 'identity.npz')!r}, src_hw=16)))
        pk = host.Pack(parts[0])
        parts = parts + (pk, host.Identity(parts[1], None))
        for name, make in t.CYCLES:
            make(parts)
        pk.j["self"] = pk
        ar2 = host.AR2Noise(pk.e3.res, 1)
        ar2.me = ar2
        print("built")
    """)
    import os

    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(here), here, os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "built"
    assert "leaked" not in r.stderr, r.stderr
