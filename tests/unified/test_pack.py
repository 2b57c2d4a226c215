"""Asset pack: the trunk rule, settings, typed arrays, stitching layers, the
blink-model fit hand-off, sessions and graph paths."""

import json
import pathlib

import numpy as np
import onnxruntime as ort
import pytest

from fixtures import unified_pack as up
from unified_helpers import RecordingE3, host  # noqa: F401  (fixture)


@pytest.fixture(scope="module")
def pack_dir(tmp_path_factory):
    return up.write_pack(tmp_path_factory.mktemp("pack"))


@pytest.fixture
def pk(host, pack_dir):
    return host.Pack(str(pack_dir))


# ----------------------------------------------------------------- trunk rule

@pytest.mark.parametrize("crop, R, R0, want", [
    (5, 5, 4, False),
    (None, 5, None, True),
    (-1, 3, 4, True),
    (None, 4, None, False),
    (4, 4.0, None, True),
    (4, 4.5, None, False),
    ("4", 4, None, True),
    (4.9, 4, 4, True),
    (4, "4", None, False),       # host values are not converted
    (-3, "anything", None, True),
    (True, 1, None, True),
    (4, np.int64(4), np.float32(4.0), True),
])
def test_trunk_exact(host, crop, R, R0, want):
    assert host.trunk_exact(crop, R, R0) is want
    if R0 is None:
        assert host.trunk_exact(crop, R) is want


def test_trunk_exact_conversion_errors(host):
    with pytest.raises(ValueError):
        host.trunk_exact("4.0", 4)
    with pytest.raises(TypeError):
        host.trunk_exact([4], 4)


@pytest.mark.parametrize("json_extra, msg", [
    ({"trunk_crop_r": up.DROP, "R": 4}, "shared set: trunk crop R None is not exact at host R 4"),
    ({"trunk_crop_r": None, "R": 4}, "shared set: trunk crop R None is not exact at host R 4"),
    ({"trunk_crop_r": 3, "R": 4}, "shared set: trunk crop R 3 is not exact at host R 4"),
    ({"trunk_crop_r": 5.0, "R": 4}, "shared set: trunk crop R 5.0 is not exact at host R 4"),
    ({"trunk_crop_r": 4.5, "R": 5.0}, "shared set: trunk crop R 4.5 is not exact at host R 5.0"),
    ({"trunk_crop_r": "6", "R": "4"}, "shared set: trunk crop R 6 is not exact at host R 4"),
])
def test_inexact_trunk_is_refused_before_the_archive(host, tmp_path, json_extra, msg):
    root = up.write_pack(tmp_path, json_extra=json_extra, write_graphs=False)
    (root / "host.npz").unlink()          # never reached
    with pytest.raises(ValueError) as e:
        host.Pack(str(root))
    assert str(e.value) == msg


@pytest.mark.parametrize("json_extra, R", [
    ({"trunk_crop_r": up.DROP, "R": 5}, 5),
    ({"trunk_crop_r": -1, "R": 7}, 7),
    ({"trunk_crop_r": 4, "R": 4.0}, 4),
    ({"trunk_crop_r": 4, "R": "4"}, 4),
    ({"trunk_crop_r": 4.7, "R": 4.2}, 4),
])
def test_exact_trunk_loads(host, tmp_path, json_extra, R):
    pk = host.Pack(str(up.write_pack(tmp_path, json_extra=json_extra)))
    assert pk.R == R and type(pk.R) is int


# ------------------------------------------------------------ loaded content

def test_attributes(host, pack_dir, pk):
    j = json.loads((pack_dir / "host.json").read_text())
    a = up.load_npz(pack_dir / "host.npz")
    assert pk.root == str(pack_dir)
    assert pk.j == j and pk.h is pk.j["head"]
    assert list(pk.a) == list(a)
    for k, v in a.items():
        assert pk.a[k].dtype == v.dtype
        np.testing.assert_array_equal(pk.a[k], v)
    assert (pk.R, pk.F, pk.W_TOK, pk.flow_D) == (4, 6, 3, 5)
    typed = {"det_dims": np.int64, "DRV": np.int64, "EYE4": np.int64, "DRIVEN": np.int64,
             "RKEY": np.int64, "EYE_DIMS": np.int64, "base69": np.float64, "W": np.float64,
             "P": np.float64, "d": np.float64, "c": np.float64, "pca_mu": np.float32,
             "pca_V": np.float32, "flow_dims": np.int64}
    for name, dt in typed.items():
        src = a["det_flow_dims" if name == "flow_dims" else name]
        got = getattr(pk, name)
        assert got.dtype == dt, name
        np.testing.assert_array_equal(got, src.astype(dt))
        assert not np.shares_memory(got, pk.a["det_flow_dims" if name == "flow_dims" else name])
    assert len(pk.stw) == 2
    for i, (w, b) in enumerate(pk.stw):
        assert w.dtype == b.dtype == np.float32
        np.testing.assert_array_equal(w, a[f"st_w{i}"])
        np.testing.assert_array_equal(b, a[f"st_b{i}"])
    assert pk.motion_path == str(pack_dir / "motion.onnx")
    assert pk.lite_path == str(pack_dir / "lite.onnx")
    assert (pk.trunk_in, pk.trunk_out) == ("wave", "trunk")
    for s in (pk.s_trunk, pk.s_head, pk.s_det, pk.s_hctx, pk.s_hdraw, pk.s_dflow):
        assert isinstance(s, ort.InferenceSession)
        assert s.get_session_options().intra_op_num_threads == 1
    assert pk.s_det.get_inputs()[0].name == "feat"


def test_arrays_live_as_long_as_they_are_used(host, pack_dir):
    pk = host.Pack(str(pack_dir))
    P, stw, want = pk.P, pk.stw, pk.P.copy()
    del pk
    import gc
    gc.collect()
    np.testing.assert_array_equal(P, want)
    assert stw[0][0].shape == (16, 126)


def test_stored_types_are_converted_by_copy(host, tmp_path):
    P32 = np.array([0.0, 0.2, 0.5, 0.9], np.float32)
    root = up.write_pack(tmp_path, npz_extra={
        "P": P32, "det_dims": np.array([0, 2], np.int32), "EYE4": np.arange(12.9, 0, -1.1)[:12],
        "pca_mu": np.arange(6, dtype=np.float64) / 3, "DRV": np.array([True, False]),
        "d": np.asfortranarray(np.arange(48.0).reshape(4, 12)), "W": np.array([1, 2], np.float16)})
    pk = host.Pack(str(root))
    assert pk.P.dtype == np.float64 and pk.a["P"].dtype == np.float32
    np.testing.assert_array_equal(pk.P, P32.astype(np.float64))
    np.testing.assert_array_equal(pk.det_dims, [0, 2])
    np.testing.assert_array_equal(pk.EYE4, np.arange(12.9, 0, -1.1)[:12].astype(np.int64))
    np.testing.assert_array_equal(pk.pca_mu, (np.arange(6) / 3).astype(np.float32))
    np.testing.assert_array_equal(pk.DRV, [1, 0])
    np.testing.assert_array_equal(pk.d, np.arange(48.0).reshape(4, 12))
    np.testing.assert_array_equal(pk.W, [1.0, 2.0])


@pytest.mark.parametrize("st_n", [0, 1, 12])
def test_stitching_layers(host, tmp_path, st_n):
    pk = host.Pack(str(up.write_pack(tmp_path, st_n=st_n)))
    assert type(pk.stw) is list and len(pk.stw) == st_n
    a = up.load_npz(tmp_path / "host.npz")
    for i, (w, b) in enumerate(pk.stw):
        np.testing.assert_array_equal(w, a[f"st_w{i}"])
        np.testing.assert_array_equal(b, a[f"st_b{i}"])
    assert all(type(layer) is tuple for layer in pk.stw)


def test_no_flow_columns_needs_no_flow_graph(host, tmp_path):
    root = up.write_pack(tmp_path, flow_dims=(), flow_D=up.DROP)
    assert "det_flow" not in json.loads((root / "host.json").read_text())["graphs"]
    pk = host.Pack(str(root))
    assert pk.s_dflow is None and pk.flow_D == 0 and pk.flow_dims.shape == (0,)


def test_graph_named_by_absolute_path(host, tmp_path):
    elsewhere = tmp_path / "other" / "m.onnx"
    elsewhere.parent.mkdir()
    pk = host.Pack(str(up.write_pack(tmp_path / "p", graphs={"motion": str(elsewhere)})))
    assert pk.motion_path == str(elsewhere)


def test_root_is_kept_unchanged_and_threads_convert(host, pack_dir):
    root = pathlib.Path(pack_dir)
    pk = host.Pack(root, threads="2")
    assert pk.root is root
    assert pk.s_head.get_session_options().intra_op_num_threads == 2
    assert host.Pack(pack_dir, 3.7).s_det.get_session_options().intra_op_num_threads == 3


def test_blink_fit_is_handed_to_the_module_parameters_class(host, pack_dir, monkeypatch):
    seen = []

    class E3:
        def __init__(self, r, cal="eo"):
            seen.append((r, cal))

    monkeypatch.setattr(host, "E3Params", E3)
    pk = host.Pack(str(pack_dir))
    assert isinstance(pk.e3, E3)
    fit = json.loads((pack_dir / "e3fit.json").read_text())
    assert seen == [(fit, "eo")]


def test_sessions_come_from_the_module_factory_in_order(host, pack_dir, monkeypatch):
    calls = []
    real = host.ort_session
    monkeypatch.setattr(host, "ort_session",
                        lambda p, t=1: calls.append((pathlib.Path(p).name, t)) or real(p, t))
    host.Pack(str(pack_dir), threads=2.5)
    assert calls == [("enc_trunk.onnx", 2), ("enc_head.onnx", 2), ("det.onnx", 2),
                     ("head_ctx.onnx", 2), ("head_draw.onnx", 2), ("det_flow.onnx", 2)]
    assert all(type(t) is int for _, t in calls)


def test_a_bad_fit_fails_before_any_session(host, pack_dir, monkeypatch):
    calls = []
    monkeypatch.setattr(host, "ort_session", lambda *a: calls.append(a))

    def refuse(r, cal="eo"):
        raise KeyError("hazard")

    monkeypatch.setattr(host, "E3Params", refuse)
    with pytest.raises(KeyError):
        host.Pack(str(pack_dir))
    assert calls == []


# ------------------------------------------------------------------- failures

@pytest.mark.parametrize("opts, exc, key", [
    (dict(json_extra={"det_F": up.DROP}), KeyError, "det_F"),
    (dict(json_extra={"det_window": up.DROP}), KeyError, "det_window"),
    (dict(json_extra={"R": up.DROP}), KeyError, "R"),
    (dict(json_extra={"head": up.DROP}), KeyError, "head"),
    (dict(json_extra={"st_n": up.DROP}), KeyError, "st_n"),
    (dict(json_extra={"e3_cal": up.DROP}), KeyError, "e3_cal"),
    (dict(json_extra={"graphs": up.DROP}), KeyError, "graphs"),
    (dict(graphs={"head_ctx": up.DROP}), KeyError, "head_ctx"),
    (dict(graphs={"det_flow": up.DROP}), KeyError, "det_flow"),
    (dict(graphs={"lite": up.DROP}), KeyError, "lite"),
    (dict(npz_extra={"RKEY": up.DROP}), KeyError, "RKEY"),
    (dict(npz_extra={"det_flow_dims": up.DROP}), KeyError, "det_flow_dims"),
    (dict(npz_extra={"st_b1": up.DROP}), KeyError, "st_b1"),
    (dict(json_extra={"det_F": "six"}), ValueError, None),
    (dict(json_extra={"st_n": None}), TypeError, None),
    (dict(json_extra={"det_flow_D": None}), TypeError, None),
])
def test_missing_or_bad_settings(host, tmp_path, opts, exc, key):
    with pytest.raises(exc) as e:
        host.Pack(str(up.write_pack(tmp_path, **opts)))
    if key is not None:
        assert e.value.args == (key,)


@pytest.mark.parametrize("victim", ["host.json", "host.npz", "e3fit.json"])
def test_missing_files(host, tmp_path, victim):
    root = up.write_pack(tmp_path)
    (root / victim).unlink()
    with pytest.raises(FileNotFoundError):
        host.Pack(str(root))


def test_not_json_and_pickled_members(host, tmp_path):
    root = up.write_pack(tmp_path)
    (root / "host.json").write_text("{not json")
    with pytest.raises(ValueError):
        host.Pack(str(root))
    root = up.write_pack(tmp_path / "b", npz_extra={"junk": np.array([{"a": 1}], dtype=object)})
    with pytest.raises(ValueError):
        host.Pack(str(root))


@pytest.mark.parametrize("victim", ["host.json", "e3fit.json"])
def test_settings_nested_too_deep_are_refused_not_a_crash(host, tmp_path, victim):
    # Turning such a file into Python values would recurse once per level and
    # overflow the stack; it is refused when read.
    root = up.write_pack(tmp_path)
    doc = json.loads((root / victim).read_text())
    text = json.dumps(dict(doc, deep="@")).replace('"@"', "[" * 100_000 + "]" * 100_000)
    (root / victim).write_text(text)
    with pytest.raises(ValueError, match="maximum recursion depth exceeded while decoding a JSON array"):
        host.Pack(str(root))


def test_unopenable_graph(host, tmp_path):
    root = up.write_pack(tmp_path)
    (root / "head_draw.onnx").write_bytes(b"garbage")
    with pytest.raises(Exception) as e:
        host.Pack(str(root))
    assert type(e.value).__module__.startswith("onnxruntime")
