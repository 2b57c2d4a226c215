"""Module constants, definition order, and the ONNX session factory."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import onnxruntime as ort
import pytest

from fixtures import unified_pack as up
from unified_helpers import host, host_module  # noqa: F401  (fixture)


def test_constants(host):
    assert host.HOP == 640 and host.C == 4 and host.SWIN == 32000 and host.TW == 200
    assert host.SP8 == 1598 / 199 == 8.030150753768844
    assert host.GROUPS == ((0, 4), (4, 8), (8, 12))
    assert host.TBINS == [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]
    assert type(host.TBINS) is list and all(type(v) is int for v in host.TBINS)
    assert host.RAD2DEG == 57.29577951308232
    assert host.BURN == 200 and host.ROT == (63, 64, 65)
    assert host.LEGACY_TRUNK_CROP_R == 5
    assert all(type(getattr(host, n)) is int for n in ("HOP", "C", "SWIN", "TW", "BURN"))


def test_names_are_defined_in_order():
    host = host_module()
    order = ["HOP", "C", "SWIN", "TW", "SP8", "GROUPS", "TBINS", "RAD2DEG", "BURN", "ROT",
             "_md5", "item_seed", "seed_of", "f16rt", "zscore_native", "_Np", "bweights",
             "tau_feat", "path_delta", "rotvec_to_rotmat", "ort_session", "LEGACY_TRUNK_CROP_R",
             "trunk_exact", "Pack", "E3Params", "Identity", "cone", "EyeMap", "XCal",
             "NumpyNoise", "RecNoise", "AR2Noise", "EncPair", "Enc", "DetS", "HeadL", "E3COpen",
             "E3XBOpen", "Retr", "compose", "ROWS_L", "ROWS_R", "Renderer", "_composite",
             "pose_track"]
    names = [n for n in vars(host) if n in order]
    assert names == [n for n in order if n in names]
    for n in ("ort_session", "trunk_exact", "Pack", "Identity", "cone", "Retr"):
        assert n in names


def test_module_loads_without_onnxruntime_and_the_first_session_fails(tmp_path):
    pack = up.write_pack(tmp_path / "pack")
    code = textwrap.dedent(f"""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "onnxruntime" or name.startswith("onnxruntime.") or name == "cv2":
                    raise ImportError("blocked " + name)
        sys.meta_path.insert(0, Block())
        from orvane._p2u import host
        assert host.SP8 == 1598 / 199 and "onnxruntime" not in sys.modules
        if not hasattr(host, "E3Params"):
            host.E3Params = lambda r, cal="eo": (r, cal)
        try:
            host.Pack({str(pack)!r})
        except ImportError as e:
            print("refused:", e)
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=_env())
    assert res.returncode == 0, res.stderr
    assert "refused: blocked onnxruntime" in res.stdout


def _env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def _needed(lib):
    """The shared libraries an ELF file names as needed."""
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run(["readelf", "-d", str(lib)], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def test_opencv_is_needed_by_the_side_library_only():
    so = Path(host_module().__file__)
    needed = _needed(so)
    assert needed and not [n for n in needed if "opencv" in n]
    assert [n for n in _needed(so.with_name("libp2u_cv.so")) if n.startswith("libopencv_imgproc")]


LACKING_OPENCV = textwrap.dedent("""
    import sys
    import numpy as np
    from pathlib import Path
    from fixtures import unified_pack as up
    from orvane._p2u import host

    def opencv_mapped():
        return "libopencv_imgproc" in Path("/proc/self/maps").read_text()

    assert host.__file__.startswith(sys.argv[1]), host.__file__
    # Constants and numeric functions work, and nothing has loaded OpenCV.
    assert host.SP8 == 1598 / 199 and host.cone(np.ones((1, 1, 3, 3), np.float32)).shape == (1, 4, 3, 3)
    assert host.bweights(np.array([0.5])).shape == (1, 4)
    if not hasattr(host, "E3Params"):
        host.E3Params = lambda r, cal="eo": (r, cal)
    pk = host.Pack(sys.argv[2])
    idn = host.Identity(sys.argv[3], None)
    r = host.Renderer(pk, idn)
    feeds = r.inputs(np.zeros((2, 21, 3), np.float32), [0, 1], [0, 0], [0, 0])
    o = np.zeros((3, 512, 512), np.float32)
    far = np.full((512, 512, 2), -5.0, np.float32)
    host._composite(o, far, (0, 512, 0, 512), np.ones((3, 4, 4), np.float32), np.ones((1, 4, 4), np.float32))
    assert not opencv_mapped()
    # The first block, and every later one, either renders or names what is missing.
    for _ in range(2):
        try:
            print("rendered", r.run(feeds).shape)
        except ImportError as e:
            print("refused:", e)
    try:
        host._composite(o, np.zeros((512, 512, 2), np.float32), (0, 512, 0, 512),
                        np.ones((3, 4, 4), np.float32), np.ones((1, 4, 4), np.float32))
    except ImportError:
        assert not o.any()
        print("paste refused")
    print("mapped", opencv_mapped())
""")


@pytest.mark.parametrize("hide", ["nothing", "side library", "opencv"])
def test_module_loads_without_opencv_and_the_first_block_fails(tmp_path, hide):
    """A copy of the package whose OpenCV side is missing, or cannot find
    OpenCV's own libraries, imports and computes; the first block fails."""
    import orvane

    host = host_module()
    site = tmp_path / "site"
    shutil.copytree(Path(orvane.__file__).parent, site / "orvane",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    p2u = site / "orvane" / "_p2u"
    shutil.copy2(host.__file__, p2u)
    side = p2u / "libp2u_cv.so"
    shutil.copy2(Path(host.__file__).with_name("libp2u_cv.so"), side)
    if hide == "side library":
        side.unlink()
    elif hide == "opencv":
        data = side.read_bytes()
        assert b"libopencv_imgproc.so" in data
        side.write_bytes(data.replace(b"libopencv_imgproc.so", b"libopencv_imgprox.so"))
    pack = up.write_pack(tmp_path / "pack")
    ident = up.write_identity(tmp_path / "id.npz")
    env = {**_env(), "PYTHONPATH": os.pathsep.join([str(site)] + sys.path)}
    res = subprocess.run([sys.executable, "-c", LACKING_OPENCV, str(site), str(pack), str(ident)],
                         capture_output=True, text=True, env=env)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    if hide == "nothing":
        assert lines == ["rendered (2, 512, 512, 3)"] * 2 + ["mapped True"]
        return
    missing = {"side library": "libp2u_cv.so", "opencv": "libopencv_imgprox.so"}[hide]
    assert len(lines) == 4 and lines[2:] == ["paste refused", "mapped False"]
    for line in lines[:2]:
        assert line.startswith("refused: the unified renderer needs OpenCV") and missing in line, line


@pytest.fixture(scope="module")
def graph(tmp_path_factory):
    return str(up.write_pack(tmp_path_factory.mktemp("p")) / "head_draw.onnx")


@pytest.mark.parametrize("threads, want", [(None, 1), (2.0, 2), (2.9, 2), ("3", 3), (1, 1)])
def test_session_options(host, graph, threads, want):
    s = host.ort_session(graph) if threads is None else host.ort_session(graph, threads)
    assert isinstance(s, ort.InferenceSession)
    assert s.get_providers() == ["CPUExecutionProvider"]
    o = s.get_session_options()
    assert o.intra_op_num_threads == want
    assert o.inter_op_num_threads == 1
    assert o.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert o.log_severity_level == 3
    assert o.get_session_config_entry("session.intra_op.allow_spinning") == "0"


def test_sessions_are_independent_and_run(host, graph):
    a, b = host.ort_session(graph), host.ort_session(graph)
    assert a is not b
    feeds = {"g": np.ones((1, 16), np.float32), "code": np.array([1], np.int64),
             "u": np.array([0.5], np.float32), "x0": np.zeros((1, 10), np.float32),
             "lpn": np.array([0.0], np.float32)}
    for x, y in zip(a.run(None, feeds), b.run(None, feeds)):
        np.testing.assert_array_equal(x, y)
    assert [i.name for i in a.get_inputs()] == ["g", "code", "u", "x0", "lpn"]


@pytest.mark.parametrize("threads, exc", [("two", ValueError), (None, TypeError), ([1], TypeError)])
def test_bad_thread_count_fails_before_a_session(host, graph, threads, exc, monkeypatch):
    made = []
    real = ort.InferenceSession
    monkeypatch.setattr(ort, "InferenceSession", lambda *a, **k: made.append(a) or real(*a, **k))
    with pytest.raises(exc):
        host.ort_session(graph, threads)
    assert made == []


def test_missing_or_invalid_graph_is_onnxruntimes_error(host, tmp_path):
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a graph")
    for p in (str(tmp_path / "missing.onnx"), str(bad)):
        with pytest.raises(Exception) as e:
            host.ort_session(p)
        assert type(e.value).__module__.startswith("onnxruntime")
