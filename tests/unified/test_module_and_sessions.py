"""Module constants, definition order, and the ONNX session factory."""

import subprocess
import sys
import textwrap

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
    import os
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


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
