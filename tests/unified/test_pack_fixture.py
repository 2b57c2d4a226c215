"""The shared asset-pack fixture: real graphs that ONNX Runtime runs with the
renderer's feeds, arrays and settings of the right form."""

import json

import numpy as np
import onnxruntime as ort
import pytest

from fixtures import unified_pack as up


def _sess(path):
    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return up.write_pack(tmp_path_factory.mktemp("pack"))


@pytest.fixture(scope="module")
def ident(tmp_path_factory):
    return up.load_npz(up.write_identity(tmp_path_factory.mktemp("id") / "id.npz"))


def _feeds(pack, ident, n=3):
    j = json.loads((pack / "host.json").read_text())
    a = up.load_npz(pack / "host.npz")
    W, F, h = j["det_window"], j["det_F"], j["head"]
    rng = np.random.default_rng(0)
    f = lambda *s: rng.standard_normal(s).astype(np.float32)  # noqa: E731
    nx0 = 1 + 3 * h["nkf"] + 3 * h["nk"]
    return {
        "enc_trunk": {"wave": f(1, up.SWIN)},
        "enc_head": {"x": f(n, 640)},
        "det": {"feat": f(1, W * up.C, 3, 768), "hist": f(1, W, up.C * F),
                "valid": np.array([[False, True, True]]), "tokv": np.ones((1, W), bool),
                "idv": f(1, 126)},
        "det_flow": {"h": f(1, up.DET_HIDDEN), "x0": f(1, j["det_flow_D"])},
        "head_ctx": {"f": f(1, 1, up.C, 3, 768), "hh": f(1, 1, up.DET_HIDDEN),
                     "shist": f(1, 1, h["S"], 3), "fhist": f(1, 1, h["S"], 3),
                     "lprev": f(1, 1), "tok": np.array([[5]], np.int64), "idt": f(1, 129),
                     "hid": f(*h["hid_shape"]), "pose_deg": f(1, 3),
                     "k0": np.array([1.0], np.float32)},
        "head_draw": {"g": f(1, up.HEAD_G), "code": np.array([2], np.int64), "u": f(1),
                      "x0": f(1, nx0), "lpn": f(1)},
        "motion": {"f32": ident["g_f32"], "x_s": ident["x_s_t"], "x_d": f(n, 21, 3),
                   "bf32": ident["b_f32"][np.arange(n) % len(ident["b_f32"])],
                   "xk": f(n, 21, 3)},
    }, j, a


def test_every_graph_runs_with_the_renderers_feeds(pack, ident):
    feeds, j, a = _feeds(pack, ident)
    W, F, h, n = j["det_window"], j["det_F"], j["head"], 3
    nd, nf = len(a["det_dims"]), len(a["det_flow_dims"])
    want = {
        "enc_trunk": [(1, 640, 400)],
        "enc_head": [(n, 12, 768)],
        "det": [(1, up.C, nd), (1, up.DET_HIDDEN)],
        "det_flow": [(1, up.C, nf)],
        "head_ctx": [(1, up.HEAD_G), tuple(h["hid_shape"]), (1, h["ncode"])],
        "head_draw": [(1, h["nkf"], 3), (1, h["nk"], 3), (1, 1)],
        "motion": [(n, 64, 64, 2), (n, 1, 64, 64), (n, up.Z_W), (n, *up.Y0), (n, 64, 64, 2)],
    }
    outs = {}
    for role, shapes in want.items():
        s = _sess(pack / j["graphs"][role])
        assert sorted(i.name for i in s.get_inputs()) == sorted(feeds[role])
        got = s.run(None, feeds[role])
        assert [o.shape for o in got] == shapes, role
        assert all(np.isfinite(o).all() for o in got), role
        # every output moves when the inputs move
        moved = {k: (v + 1 if v.dtype != bool else ~v) for k, v in feeds[role].items()}
        for o0, o1 in zip(got, s.run(None, moved)):
            assert not np.array_equal(o0, o1), role
        outs[role] = got
    assert _sess(pack / "enc_trunk.onnx").get_inputs()[0].name == "wave"
    assert _sess(pack / "enc_trunk.onnx").get_outputs()[0].name == "trunk"
    np.testing.assert_allclose(outs["head_ctx"][2].sum(), 1.0, rtol=1e-6)
    grid = outs["motion"][0]
    assert np.abs(grid).max() < 1.05
    lite = _sess(pack / j["graphs"]["lite"])
    grid64, occ, z, y0, _ = outs["motion"]
    fr = lite.run(None, {"wrgb": np.zeros((n, 3, 512, 512), np.float32), "grid64": grid64,
                         "occ": occ, "y0": y0, "z": z, "f128": ident["g_f128"]})
    assert fr[0].shape == (n, 3, 512, 512) and fr[1].shape == (n,)
    assert np.abs(fr[0]).max() <= 1.0


def test_enc_head_batch_is_free_and_trunk_columns_follow_the_window(tmp_path):
    r = up.write_pack(tmp_path, trunk_cols=200, head_rows=14, emb_dtype="float16")
    x = np.random.default_rng(1).standard_normal((1, 640)).astype(np.float32)
    emb = _sess(r / "enc_head.onnx").run(["emb"], {"x": x})[0]
    assert emb.shape == (1, 14, 768) and emb.dtype == np.float16
    tr = _sess(r / "enc_trunk.onnx").run(None, {"wave": np.zeros((1, up.SWIN), np.float32)})[0]
    assert tr.shape == (1, 640, 200)


def test_pack_settings_and_arrays(pack):
    j = json.loads((pack / "host.json").read_text())
    for k in ("R", "trunk_crop_r", "det_F", "det_window", "head", "st_n", "e3_cal",
              "graphs", "det_flow_D"):
        assert k in j
    assert j["R"] == j["trunk_crop_r"]
    assert set(j["graphs"]) == set(up.ROLES)
    a = up.load_npz(pack / "host.npz")
    for k in ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "det_flow_dims"):
        assert a[k].dtype == np.int64
    assert a["EYE4"].shape == (12,) and a["d"].shape[1] == 12
    assert len(a["P"]) == up.E_EYE and len(a["c"]) == len(a["d"]) and a["c"][0] <= 0
    assert (a["DRIVEN"] < 63).all() and (a["EYE_DIMS"] < 63).all()
    # stitching chain: 63 source values + 63 driving values in, 65 out
    assert a["st_w0"].shape[1] == 126 and a[f"st_w{j['st_n'] - 1}"].shape[0] == 65
    fit = json.loads((pack / "e3fit.json").read_text())
    hz = fit["hazard"]
    n_feat = 26 + len(fit["causal"]["AWIN"]) * 2
    assert len(hz["w"]) == len(hz["mu_x"]) == len(hz["sd_x"]) == n_feat
    assert j["e3_cal"] in hz["cal"]
    assert len(fit["resid"]["V"]) == len(fit["resid"]["ar"])
    ends = np.abs(np.array(fit["lib_rel"])[:, -1])
    assert (ends <= 0.05).sum() == len(ends) - 1      # one profile fails the end filter


@pytest.mark.parametrize("opts, check", [
    (dict(flow_dims=()), lambda j, a, r: "det_flow" not in j["graphs"]
     and not (r / "det_flow.onnx").exists() and a["det_flow_dims"].size == 0),
    (dict(trunk_crop_r=up.DROP, flow_D=up.DROP), lambda j, a, r: "trunk_crop_r" not in j
     and "det_flow_D" not in j),
    (dict(trunk_crop_r=None, R="4"), lambda j, a, r: j["trunk_crop_r"] is None and j["R"] == "4"),
    (dict(st_n=12), lambda j, a, r: "st_w11" in a and "st_b11" in a and "st_w12" not in a),
    (dict(st_n=0), lambda j, a, r: not any(k.startswith("st_") for k in a)),
    (dict(npz_extra={"P": np.arange(4, dtype=np.float32), "RKEY": up.DROP}),
     lambda j, a, r: a["P"].dtype == np.float32 and "RKEY" not in a),
    (dict(json_extra={"head": up.DROP}), lambda j, a, r: "head" not in j),
])
def test_pack_options(tmp_path, opts, check):
    r = up.write_pack(tmp_path, **opts)
    assert check(json.loads((r / "host.json").read_text()), up.load_npz(r / "host.npz"), r)


def test_graph_at_absolute_path(tmp_path):
    elsewhere = tmp_path / "elsewhere" / "lite_abs.onnx"
    elsewhere.parent.mkdir()
    r = up.write_pack(tmp_path / "p", graphs={"lite": str(elsewhere)})
    assert json.loads((r / "host.json").read_text())["graphs"]["lite"] == str(elsewhere)
    assert elsewhere.exists() and not (r / "lite.onnx").exists()


def test_identity_members(ident):
    want = {"src_kp_c": (21, 3), "src_R": (3, 3), "src_exp": (63,), "src_x_s": (21, 3),
            "idv": (126,), "pose": (3,), "e_img": (up.E_EYE, 2), "xcal_m": (up.E_EYE - 1,),
            "bank_key": (up.N_BANK, up.KEY_W), "bank_proj": (up.KEY_W, up.PROJ_W),
            "bank_mu": (up.KEY_W,), "bank_sd": (up.PROJ_W,), "bank_roi": (4,), "eb_roi": (4,),
            "g_src": (1, 3, 512, 512), "g_f32": up.G_F32, "g_f128": up.G_F128,
            "x_s_t": (1, 21, 3), "b_rgb": (up.N_BANK, 3, 32, 32),
            "b_mask": (up.N_BANK, 1, 32, 32), "b_x": (up.N_BANK, 21, 3),
            "b_f32": (up.N_BANK, *up.B_F32), "e_rgb": (up.E_EYE, 3, 16, 64),
            "e_mL": (up.E_EYE, 1, 16, 64), "e_mR": (up.E_EYE, 1, 16, 64),
            "e_x": (up.E_EYE, 21, 3)}
    for k, shp in want.items():
        assert ident[k].shape == shp, k
    for k in ("src_t", "src_scale", "shift"):
        assert k in ident
    assert np.diff(np.maximum.accumulate(ident["e_img"], axis=0), axis=0).min() > 0.001


@pytest.mark.parametrize("opts, check", [
    (dict(xcal_m=None, bank_proj=None, bank_mu=None),
     lambda m: m["xcal_m"].size == 0 and m["bank_proj"].size == 0 and m["bank_mu"].size == 0
     and m["bank_sd"].shape == (up.KEY_W,)),
    (dict(bank_proj=up.DROP), lambda m: "bank_proj" not in m),
    (dict(src_scale=np.float64(2.0)), lambda m: m["src_scale"].shape == ()),
    (dict(src_hw=8, members={"src_x_s": np.ones((21, 3)), "extra": np.arange(3)}),
     lambda m: m["g_src"].shape == (1, 3, 8, 8) and m["src_x_s"].dtype == np.float64
     and "extra" in m),
])
def test_identity_options(tmp_path, opts, check):
    assert check(up.load_npz(up.write_identity(tmp_path / "i.npz", **opts)))
