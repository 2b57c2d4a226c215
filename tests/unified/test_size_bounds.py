"""The sizes a unified avatar's settings declare (host.json, e3fit.json) size
what a stream allocates. A size beyond what any avatar of the kind needs, or
one that contradicts the graphs the avatar carries, is refused before anything
is allocated for it: `orvane.open()` raises InvalidAvatar naming the setting,
the renderer's own constructors a ValueError, and the process never grows by
the declared size nor dies of it.

All cases run in one child process (the avatars are opened there, with an
address-space cap as a safety net), which reports for each case the error of
`orvane.open(dir)` (and of a render, had the avatar opened), the error of the
constructor that reads the setting, and its peak memory over the case."""

import copy
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from fixtures.real_avatars import unified_avatar

BIG = [2**28, 2**30, 2**62]

# id -> (host.json edits, e3fit.json edits, host.npz members replaced, constructor that reads
# the setting, the error it raises, words the refusal names).  A JSON edit maps a key path
# ("head.S") to its new value.
CASES = {}


def case(name, host=None, e3=None, npz=None, ctor="HeadL", error="ValueError", names=()):
    CASES[name] = (host or {}, e3 or {}, npz or {}, ctor, error, names)


for v in BIG:
    case(f"head.S {v}", {"head.S": v}, names=["head.S"])
    case(f"head.nk {v}", {"head.nk": v}, names=["head.nk"])
    case(f"head.pf {v}", {"head.pf": v}, names=["head.pf"])
    case(f"head.hid_shape [{v}]", {"head.hid_shape": [v]}, names=["hid_shape"])
    case(f"det_window {v}", {"det_window": v}, ctor="DetS", names=["det_window"])
    case(f"det_F {v}", {"det_F": v}, ctor="DetS", names=["det_F"])
    case(f"det_flow_D {v}", {"det_flow_D": v}, ctor="DetS", names=["det_flow_D"])
case("head.p 2**30", {"head.p": 2**30}, names=["head.p"])
case("head.S 2**70", {"head.S": 2**70}, names=["head.S"])
case("head.hid_shape [2**14, 2**14]", {"head.hid_shape": [2**14, 2**14]}, names=["hid_shape"])
case("head.hid_shape [2**40, 0]", {"head.hid_shape": [2**40, 0]}, names=["hid_shape"])  # an axis beyond any, even with no values
# negative sizes
case("head.S -1", {"head.S": -1}, names=["S"])
case("head.hid_shape [-1, 6]", {"head.hid_shape": [-1, 6]}, names=["negative"])
case("det_window -5", {"det_window": -5}, ctor="DetS", names=["det_window"])
case("det_flow_D -2", {"det_flow_D": -2}, ctor="DetS", names=["det_flow_D"])
# sizes that contradict the graphs of the avatar
case("head.S 16 (graphs: 8)", {"head.S": 16}, names=["head_ctx", "shist", "head.S 16"])
case("head.nk 2 (graphs: 1)", {"head.nk": 2}, names=["head_draw", "x0", "head.nk 2"])
case("head.hid_shape [1, 7] (graphs: [1, 6])", {"head.hid_shape": [1, 7]}, names=["head_ctx", "hid"])
case("det_window 5 (graphs: 3)", {"det_window": 5}, ctor="DetS", names=["det", "feat", "det_window 5"])
case("det_flow_D 7 (graphs: 5)", {"det_flow_D": 7}, ctor="DetS", names=["det_flow", "x0", "det_flow_D 7"])
# sizes that contradict the pack's arrays
case("det_mu of 5 values for det_F 6", npz={"det_mu": np.zeros(5)}, ctor="DetS", names=["broadcast", "(5,)"])
case("det_dims naming column 9 of 6", npz={"det_dims": np.array([0, 9])}, ctor="DetS", error="IndexError",
     names=["index 9", "size 6"])
# the blink-model fit
case("300 eye-noise channels", e3={"resid.ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.01}] * 300,
                                   "resid.V": [[0.0] * 12] * 300}, ctor="AR2Noise", names=["AR(2)", "300"])
case("3 eye-noise channels, V of 2 rows", e3={"resid.ar": [{"a1": 0.5, "a2": 0.1, "sig": 0.01}] * 3},
     ctor="E3COpen", names=["V has 2 rows", "3 AR(2)"])
case("a window reaching 2**40 frames back", e3={"causal.AWIN": [[-2**40, 0], [-5, 1]]}, ctor="E3COpen",
     names=["blink averaging window"])
case("100 windows", e3={"causal.AWIN": [[-5, 1]] * 100, "hazard.w": [0.0] * 226, "hazard.mu_x": [0.0] * 226,
                        "hazard.sd_x": [1.0] * 226}, ctor="E3COpen", names=["blink averaging windows"])
case("300 blink features per frame", e3={"hazard.w": [0.0] * 626, "hazard.mu_x": [0.0] * 626,
                                         "hazard.sd_x": [1.0] * 626}, ctor="E3COpen", names=["626 weights"])


def _edit(doc, edits):
    doc = copy.deepcopy(doc)
    for path, value in edits.items():
        *outer, key = path.split(".")
        d = doc
        for k in outer:
            d = d[k]
        d[key] = value
    return doc


CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np

    # A safety net: a size that slipped through fails to allocate instead of
    # taking the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

    import orvane
    from orvane._p2u import host

    def status_kb(key):
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1])

    def err(e):
        return None if e is None else [type(e).__name__, str(e)]

    def construct(ctor, d):
        pk = host.Pack(d + "/pack")
        idn = host.Identity(d + "/identity.npz", None)
        if ctor == "HeadL":
            return host.HeadL(pk, np.zeros(129), host.NumpyNoise(1))
        if ctor == "DetS":
            return host.DetS(pk, np.zeros(126))
        if ctor == "AR2Noise":
            return host.AR2Noise(pk.e3.res, 1)
        return host.E3COpen(pk.e3, host.EyeMap(idn.e_img, pk.P), pk.P, pk.d, pk.c, 1, 0.0,
                            host.AR2Noise(pk.e3.res, 1))

    pcm = (np.sin(np.arange(16000) / 9.0) * 8000).astype("<i2").tobytes()
    for name, d, ctor in json.load(open(sys.argv[1])):
        out = {"name": name}
        open("/proc/self/clear_refs", "w").write("5")
        out["rss_before_kb"] = status_kb("VmRSS")
        try:
            with orvane.open(d) as av:
                list(av.render(pcm))
            out["open"] = None
        except Exception as e:
            out["open"] = err(e)
        try:
            construct(ctor, d)
            out["ctor"] = None
        except Exception as e:
            out["ctor"] = err(e)
        out["peak_kb"] = status_kb("VmHWM")
        print(json.dumps(out), flush=True)
""")


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    root = tmp_path_factory.mktemp("sizes")
    base = root / "base"
    unified_avatar(base)
    host_json = json.loads((base / "pack" / "host.json").read_text())
    fit = json.loads((base / "pack" / "e3fit.json").read_text())
    # The untouched avatar first: it shows that the cap leaves room to render.
    todo = [("untouched", str(base), "HeadL")]
    for i, (name, (host_edits, e3_edits, npz_edits, ctor, _, _)) in enumerate(CASES.items()):
        d = root / f"case{i}"
        shutil.copytree(base, d)
        (d / "pack" / "host.json").write_text(json.dumps(_edit(host_json, host_edits)))
        (d / "pack" / "e3fit.json").write_text(json.dumps(_edit(fit, e3_edits)))
        if npz_edits:
            with np.load(d / "pack" / "host.npz") as z:
                arrays = {k: z[k] for k in z.files}
            np.savez(d / "pack" / "host.npz", **{**arrays, **npz_edits})
        todo.append((name, str(d), ctor))
    env = dict(os.environ, ORVANE_CACHE_DIR=str(root / "cache"))
    got = {}
    while len(got) < len(todo):
        # A child that dies takes its case with it; the others run in the next.
        rest = todo[len(got):]
        (root / "cases.json").write_text(json.dumps(rest))
        r = subprocess.run([sys.executable, "-c", CHILD, str(root / "cases.json")], capture_output=True, text=True,
                           env=env, timeout=900)
        for line in r.stdout.splitlines():
            rec = json.loads(line)
            got[rec["name"]] = rec
        if r.returncode != 0 and len(got) < len(todo):
            got[todo[len(got)][0]] = {"died": r.returncode, "stderr": r.stderr[-2000:]}
    return got


def test_an_untouched_avatar_opens_renders_and_builds(results):
    rec = results["untouched"]
    assert rec["open"] is None and rec["ctor"] is None


@pytest.mark.parametrize("name", list(CASES))
def test_a_size_beyond_reason_or_against_the_graphs_is_refused_before_allocation(results, name):
    rec = results[name]
    assert "died" not in rec, rec
    error, names = CASES[name][4:]
    kind, message = rec["open"] or (None, None)
    assert kind == "InvalidAvatar", rec
    ctor_kind, ctor_message = rec["ctor"] or (None, None)
    assert ctor_kind == error, rec
    for word in names:
        assert word in ctor_message, rec
        assert word in message, rec
    # Refused before allocating: the case costs what opening an avatar does.
    assert rec["peak_kb"] - rec["rss_before_kb"] < 300 * 1024, rec
