"""The frame renderer: graph feeds, the cone warp and whole blocks against a numpy pipeline."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import composition_refs as ref
from fixtures import unified_pack as up
from unified_helpers import host_module, make_pack

host = host_module()


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    d = tmp_path_factory.mktemp("avatar")
    pk = make_pack(d / "pack")
    idn = host.Identity(str(up.write_identity(d / "id.npz")), None)
    return pk, idn, host.Renderer(pk, idn)


@pytest.fixture(scope="module")
def overlapping(tmp_path_factory, avatar):
    """An identity whose eye region lies over its bank region, so paste order shows."""
    d = tmp_path_factory.mktemp("overlap")
    idn = host.Identity(str(up.write_identity(
        d / "id.npz", members={"eb_roi": np.array([310.0, 374.0, 150.0, 330.0], np.float32)})), None)
    return avatar[0], idn, host.Renderer(avatar[0], idn)


def driving(n, seed=0):
    return (np.random.default_rng(seed).standard_normal((n, 21, 3)) * 0.1).astype(np.float32)


# ------------------------------------------------------------- construction

def test_constructor_prepares_the_fixed_inputs(avatar):
    pk, idn, r = avatar
    assert [i.name for i in r.s_mot.get_inputs()] == ["f32", "x_s", "x_d", "bf32", "xk"]
    assert [i.name for i in r.s_lite.get_inputs()] == ["wrgb", "grid64", "occ", "y0", "z", "f128"]
    assert r.idn is idn
    assert list(r.fixed) == ["f32", "x_s"]
    assert r.fixed["f32"] is idn.r["g_f32"] and r.fixed["x_s"] is idn.r["x_s_t"] and r.f128 is idn.r["g_f128"]
    assert r.roi_m == tuple(float(v) for v in idn.roi_m) and all(type(v) is float for v in r.roi_m + r.roi_e)
    assert r.roi_e == tuple(float(v) for v in idn.roi_e)
    assert len(r.planes4) == 3
    for got, want in zip(r.planes4, ref.planes4_of(idn.planes)):
        assert got.dtype == np.float32 and got.flags.c_contiguous and got.shape == (512, 512, 4)
        np.testing.assert_array_equal(got, want)


def test_sessions_come_from_the_module_factory_motion_first(avatar, monkeypatch):
    pk, idn, _ = avatar
    calls = []

    def factory(path, threads=1):
        calls.append((path, threads))
        if len(calls) == 1 and fail:
            raise RuntimeError("no graph")
        return ort.InferenceSession(path, providers=["CPUExecutionProvider"])

    monkeypatch.setattr(host, "ort_session", factory)
    fail = False
    host.Renderer(pk, idn, 3)
    assert calls == [(pk.motion_path, 3), (pk.lite_path, 3)]
    calls.clear()
    fail = True
    with pytest.raises(RuntimeError, match="no graph"):
        host.Renderer(pk, idn)
    assert calls == [(pk.motion_path, 1)]


# ------------------------------------------------------------- inputs

@pytest.mark.parametrize("sL, sR", [([0, 0, 0], [0, 0, 0]), ([0, 2, 0], [0, 0, 0]), ([0, 0, 0], [3, 0, 0]),
                                    ([1, 0, 0], [2, 0, 0])])
def test_inputs_take_eye_rows_from_the_eye_bank(avatar, sL, sR):
    _, idn, r = avatar
    sel = np.array([4, 0, 2])
    feeds = r.inputs(driving(3), sel, sL, sR)
    assert list(feeds) == ["x_d", "xk", "sel", "sL", "sR", "eyes"]
    assert feeds["sel"] is sel and isinstance(feeds["sL"], np.ndarray)
    b_x, e_x = idn.r["b_x"], idn.r["e_x"]
    want = b_x[sel].copy()
    for t in range(3):
        if sL[t] > 0 or sR[t] > 0:
            want[t, [11, 13]] = e_x[sL[t], [11, 13]]
            want[t, [15, 16]] = e_x[sR[t], [15, 16]]
    assert feeds["xk"].dtype == np.float32
    np.testing.assert_array_equal(feeds["xk"], want)
    assert feeds["eyes"] is (max(sL + sR) > 0)
    assert not np.shares_memory(feeds["xk"], b_x)


def test_inputs_convert_keypoints_only_when_needed(avatar):
    r = avatar[2]
    xd = driving(2)
    assert r.inputs(xd, [0, 1], [0, 0], [0, 0])["x_d"] is xd
    got = r.inputs(xd.astype(np.float64), [0, 1], [0, 0], [0, 0])["x_d"]
    assert got.dtype == np.float32 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, xd)


@pytest.mark.parametrize("sel, sL, sR, err", [([0, 5], [0, 0], [0, 0], IndexError),
                                              ([0, 1], [0, 4], [0, 0], IndexError),
                                              ([0, 1], [0, 0, 1], [0, 0], ValueError),
                                              ([0.0, 1.0], [0, 0], [0, 0], IndexError)])
def test_inputs_refuse_bad_indices(avatar, sel, sL, sR, err):
    with pytest.raises(err):
        avatar[2].inputs(driving(2), sel, sL, sR)


# ------------------------------------------------------------- cone warp

def centre(k):
    return np.float32((2 * k + 1) / 512 - 1)


def grids():
    g = ref.pixel_centre_grid()
    yy, xx = np.mgrid[0:512, 0:512] / 512.0
    wavy = g + np.stack([0.03 * np.sin(7 * yy), 0.02 * np.cos(4 * xx + yy)], -1).astype(np.float32)
    half = g.copy()
    half[..., 1] = 0.0                                       # rows midway: only y is corrected
    edges = np.empty_like(g)
    edges[..., 0] = np.where(xx < 0.5, -1.0, 1.0)
    edges[..., 1] = np.linspace(-1.02, 1.02, 512, dtype=np.float32)[:, None]
    far = np.full_like(g, (-3.25 * 2 + 1) / 512 - 1)           # position -3.25: fraction 0.75
    return {"wavy": wavy, "half": half, "edges": edges, "far": far}


@pytest.mark.parametrize("name", ["wavy", "half", "edges", "far"])
def test_warp_matches_the_reference(avatar, name):
    _, idn, r = avatar
    g = grids()[name]
    got = r._warp_cone(g)
    assert got.shape == (3, 512, 512) and got.dtype == np.float32
    np.testing.assert_allclose(got, ref.warp_ref(ref.planes4_of(idn.planes), g), atol=2e-6, rtol=0)


def test_warp_at_pixel_centres_returns_the_source(avatar):
    _, idn, r = avatar
    src = idn.r["g_src"][0]
    np.testing.assert_array_equal(r._warp_cone(ref.pixel_centre_grid()), src)
    g = np.empty((512, 512, 2), np.float32)                 # one source row, columns reversed
    g[..., 0] = centre(511 - np.arange(512))[None, :]
    g[..., 1] = centre(37)
    np.testing.assert_array_equal(r._warp_cone(g), np.broadcast_to(src[:, 37:38, ::-1], (3, 512, 512)))


def test_warp_weights_at_half_and_edge_positions(avatar):
    _, idn, r = avatar
    P = idn.planes[0]
    g = np.zeros((512, 512, 2), np.float32)                 # position 255.5 both ways: weights 0.125
    got = r._warp_cone(g)[:, 0, 0]
    p = [ref.remap_ref(np.ascontiguousarray(P[4 * k:4 * k + 4].transpose(1, 2, 0)),
                       np.full((1, 1), 255.5, np.float32), np.full((1, 1), 255.5, np.float32),
                       "replicate")[0, 0] for k in range(3)]
    sm = np.concatenate(p)
    want = sm[0:3] - 0.125 * sm[3:6] - 0.125 * sm[6:9] + 0.015625 * sm[9:12]
    np.testing.assert_allclose(got, want, atol=1e-6)
    g[:] = -1.0                                             # -0.5: border value, weight 0.125
    got = r._warp_cone(g)[:, 0, 0]
    np.testing.assert_allclose(got, P[0:3, 0, 0] - 0.125 * P[3:6, 0, 0] - 0.125 * P[6:9, 0, 0]
                               + 0.015625 * P[9:12, 0, 0], atol=1e-6)


def test_warp_needs_a_frame_sized_grid(avatar):
    with pytest.raises(ValueError):
        avatar[2]._warp_cone(np.zeros((64, 64, 2), np.float32))


# ------------------------------------------------------------- whole blocks

def render_ref(pk, idn, feeds):
    """The block renderer written out with numpy and the graphs run directly."""
    so = dict(providers=["CPUExecutionProvider"])
    s_mot, s_lite = ort.InferenceSession(pk.motion_path, **so), ort.InferenceSession(pk.lite_path, **so)
    R = idn.r
    sel, sL, sR = feeds["sel"], feeds["sL"], feeds["sR"]
    n = len(sel)
    grid64, occ, z, y0, gm64 = s_mot.run(None, {"f32": R["g_f32"], "x_s": R["x_s_t"], "x_d": feeds["x_d"],
                                                "bf32": R["b_f32"][sel], "xk": feeds["xk"]})
    p4 = ref.planes4_of(idn.planes)
    wrgb = np.stack([ref.warp_ref(p4, ref.resize_ref(grid64[b])) for b in range(n)]).astype(np.float32)
    o = s_lite.run(None, {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0, "z": z,
                          "f128": R["g_f128"]})[0]
    roi_m, roi_e = tuple(map(float, idn.roi_m)), tuple(map(float, idn.roi_e))
    for b in range(n):
        gm = ref.resize_ref(gm64[b])
        ref.composite_ref(o[b], gm, roi_m, R["b_rgb"][sel[b]], R["b_mask"][sel[b]])
        if feeds["eyes"]:
            ref.composite_ref(o[b], gm, roi_e, R["e_rgb"][sL[b]], R["e_mL"][sL[b]])
            ref.composite_ref(o[b], gm, roi_e, R["e_rgb"][sR[b]], R["e_mR"][sR[b]])
    return ref.to_rgb8_ref(o)


def assert_close_frames(got, want):
    assert got.dtype == np.uint8 and got.flags.c_contiguous and got.shape == want.shape
    diff = np.abs(got.astype(np.int16) - want)
    assert diff.max() <= 1
    assert (diff > 0).mean() < 1e-3


@pytest.mark.parametrize("sL, sR", [([0, 0, 0], [0, 0, 0]), ([0, 2, 0], [0, 0, 0]), ([3, 0, 1], [0, 2, 1])])
def test_block_matches_the_numpy_pipeline(overlapping, sL, sR):
    pk, idn, r = overlapping
    feeds = r.inputs(driving(3, seed=sum(sL)), [1, 3, 1], sL, sR)
    got = r.run(feeds)
    want = render_ref(pk, idn, feeds)
    assert_close_frames(got, want)
    # The eye crops show wherever they were pasted: with eyes the frames
    # differ from the bank-only rendering of the same block.
    bank_only = render_ref(pk, idn, {**feeds, "eyes": False})
    assert (got != bank_only).any() == feeds["eyes"]
    np.testing.assert_array_equal(r.run({**feeds, "eyes": np.bool_(feeds["eyes"])}), got)


def test_block_of_one_frame(avatar):
    pk, idn, r = avatar
    feeds = r.inputs(driving(1), [2], [0], [1])
    got = r.run(feeds)
    assert got.shape == (1, 512, 512, 3)
    assert_close_frames(got, render_ref(pk, idn, feeds))


def constant_lite(path, pattern):
    """A lite graph whose frames are a fixed pattern (wrgb * 0 + pattern)."""
    F = TensorProto.FLOAT
    ins = [helper.make_tensor_value_info("wrgb", F, ["n", 3, 512, 512])]
    for name in ("grid64", "occ", "y0", "z", "f128"):
        ins.append(helper.make_tensor_value_info(name, F, None))
    nodes = [helper.make_node("Mul", ["wrgb", "zero"], ["w0"]), helper.make_node("Add", ["w0", "pat"], ["frames"])]
    inits = [numpy_helper.from_array(np.zeros((), np.float32), "zero"), numpy_helper.from_array(pattern, "pat")]
    out = [helper.make_tensor_value_info("frames", F, ["n", 3, 512, 512])]
    model = helper.make_model(helper.make_graph(nodes, "lite", ins, out, inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def test_conversion_to_bytes(avatar, tmp_path, monkeypatch):
    _, _, r = avatar
    rng = np.random.default_rng(9)
    pattern = (rng.random((1, 3, 512, 512)) * 2.4 - 1.2).astype(np.float32)
    special = np.array([-1.0, 1.0, 0.0, 1.5, -3.0, np.float32(-1 + 2.5 / 127.5), np.float32(-1 + 3.5 / 127.5)],
                       np.float32)
    pattern[0, :, 0, :len(special)] = special
    monkeypatch.setattr(r, "s_lite", constant_lite(tmp_path / "lite.onnx", pattern))
    got = r.run(r.inputs(driving(2), [0, 1], [0, 0], [0, 0]))
    np.testing.assert_array_equal(got[:, :100], np.repeat(ref.to_rgb8_ref(pattern)[:, :100], 2, axis=0))
    np.testing.assert_array_equal(got[:, 0, :5, 0], [[0, 255, 128, 255, 0]] * 2)


class FakeSession:
    def __init__(self, outs=None, error=None):
        self.outs, self.error = outs, error

    def run(self, names, feeds):
        if self.error:
            raise self.error
        return self.outs


def test_graph_failures_reach_the_caller_and_the_next_block_renders(avatar, monkeypatch):
    pk, idn, r = avatar
    feeds = r.inputs(driving(2), [0, 1], [0, 0], [0, 0])
    good = r.run(feeds)
    mot = r.s_mot
    outs = mot.run(None, {**r.fixed, "x_d": feeds["x_d"], "bf32": idn.r["b_f32"][[0, 1]], "xk": feeds["xk"]})
    monkeypatch.setattr(r, "s_mot", FakeSession(outs[:4]))
    with pytest.raises(ValueError, match="unpack"):
        r.run(feeds)
    monkeypatch.setattr(r, "s_mot", FakeSession(outs + [outs[0]]))
    with pytest.raises(ValueError, match="unpack"):
        r.run(feeds)
    monkeypatch.setattr(r, "s_mot", mot)
    monkeypatch.setattr(r, "s_lite", FakeSession(error=RuntimeError("lite failed")))
    with pytest.raises(RuntimeError, match="lite failed"):
        r.run(feeds)
    monkeypatch.undo()
    np.testing.assert_array_equal(r.run(feeds), good)
