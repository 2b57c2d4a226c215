"""Audio feature encoder: window, trunk sampling, head rows, float16 steps."""
import json
import types

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from fixtures.unified_pack import write_pack
from fixtures.unified_refs import zscore_reference
from orvane._p2u import host

SP8 = 8.030150753768844
GROUPS = ((0, 4), (4, 8), (8, 12))


class Audio:
    """The engine's audio object: stream samples by absolute index, zeros
    before the start and past the end; remembers every window asked for."""

    def __init__(self, n=40 * 16000, seed=0, dtype=np.float32):
        t = np.arange(n) / 16000.0
        rng = np.random.default_rng(seed)
        self.x = (0.3 * np.sin(2 * np.pi * 220 * t) * np.sin(2 * np.pi * 0.7 * t) + 0.05 * rng.standard_normal(n))
        self.x = self.x.astype(dtype)
        self.calls = []

    def window(self, s0, s1):
        self.calls.append((s0, s1))
        out = np.zeros(s1 - s0, dtype=self.x.dtype)
        lo, hi = max(s0, 0), min(s1, len(self.x))
        if hi > lo:
            out[lo - s0 : hi - s0] = self.x[lo:hi]
        return out


def _session(path):
    return ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def _pack(root, **opts):
    """What Enc reads of a pack, with sessions on the fixture pack's graphs."""
    write_pack(root, **opts)
    s_trunk, s_head = _session(root / "enc_trunk.onnx"), _session(root / "enc_head.onnx")
    return types.SimpleNamespace(s_trunk=s_trunk, s_head=s_head, trunk_in=s_trunk.get_inputs()[0].name,
                                 trunk_out=s_trunk.get_outputs()[0].name)


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return _pack(tmp_path_factory.mktemp("pack"))


def _position(gi, ws):
    f0 = 0 if gi < 200 else (gi // 100 - 1) * 100
    p = (f0 * 640 - ws) / 80.0 + (gi - f0) * SP8
    i0 = int(np.floor(p))
    return f0, p, i0, p - i0


def _reference(pk, aud, b0, B, R):
    win_end = int(b0 + B + R) * 640
    ws = win_end - 32000
    z = zscore_reference(aud.window(ws, win_end))
    tr = np.asarray(pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: z[None]})[0][0], dtype=np.float32)
    lt = tr.shape[1]
    x = np.zeros((B, 640), np.float32)
    for j in range(B):
        _, _, i0, al = _position(b0 + j, ws)
        i1 = min(i0 + 1, lt - 1)
        v = (1.0 - al) * tr[:, i0].astype(np.float64) + al * tr[:, i1].astype(np.float64)
        x[j] = v.astype(np.float32).astype(np.float16).astype(np.float32)
    emb = pk.s_head.run(["emb"], {"x": x})[0]
    out = []
    for j in range(B):
        e16 = np.asarray(emb[j], dtype=np.float32).astype(np.float16).astype(np.float32)
        out.append(np.stack([e16[a:b].mean(axis=0) for a, b in GROUPS]).astype(np.float16))
    return np.stack(out)


# The worked positions of the frame-position mapping.
@pytest.mark.parametrize(
    "b0, B, R, ws, rows",
    [
        (0, 8, 4, -24320, [(0, 0, 304.0, 304, 0.0), (1, 0, 312.03015075376885, 312, 0.03015075376885079),
                           (7, 0, 360.2110552763819, 360, 0.2110552763818987)]),
        (196, 8, 4, 101120, [(196, 0, 309.9095477386934, 309, 0.9095477386933908), (199, 0, 334.0, 334, 0.0),
                             (200, 100, 339.0150753768844, 339, 0.015075376884396974),
                             (203, 100, 363.1055276381909, 363, 0.1055276381908925)]),
        (0, 50, 0, 0, [(0, 0, 0.0, 0, 0.0), (49, 0, 393.47738693467335, 393, 0.4773869346733477)]),
        (199, 1, 0, 96000, [(199, 0, 398.0, 398, 0.0)]),
        (1000, 4, 2, 611840, [(1000, 900, 355.0150753768844, 355, 0.015075376884396974)]),
    ],
)
def test_worked_positions_and_features(pack, b0, B, R, ws, rows):
    assert (b0 + B + R) * 640 - 32000 == ws
    for gi, f0, p, i0, al in rows:
        assert _position(gi, ws) == (f0, p, i0, al)
    aud = Audio()
    got = host.Enc(pack).block(aud, b0, B, R)
    assert aud.calls[0] == (ws, ws + 32000) and len(aud.calls) == 1
    assert got.dtype == np.float16 and got.shape == (B, 3, 768)
    ref = _reference(pack, Audio(), b0, B, R)
    assert np.array_equal(got.view(np.uint16), ref.view(np.uint16))


def test_first_frame_takes_trunk_column_304_exactly(pack):
    aud = Audio()
    ws, we = -24320, 7680
    z = zscore_reference(aud.window(ws, we))
    tr = pack.s_trunk.run([pack.trunk_out], {pack.trunk_in: z[None]})[0][0]
    x0 = tr[:, 304].astype(np.float16).astype(np.float32)
    emb = pack.s_head.run(["emb"], {"x": x0[None]})[0][0].astype(np.float16).astype(np.float32)
    want = np.stack([emb[a:b].mean(axis=0) for a, b in GROUPS]).astype(np.float16)
    assert np.array_equal(host.Enc(pack).block(Audio(), 0, 8, 4)[0], want)


@pytest.mark.parametrize("R, B, b0", [(2.5, 2, 8), (2, 2, 8), (2.99, 2, 8)])
def test_fractional_lookahead_is_truncated(pack, R, B, b0):
    aud = Audio()
    host.Enc(pack).block(aud, b0, B, R)
    assert aud.calls == [(12 * 640 - 32000, 12 * 640)]


@pytest.mark.parametrize(
    "opts, b0, B, R",
    [
        ({"head_rows": 13}, 5, 6, 3),
        ({"emb_dtype": "float16"}, 5, 6, 3),
        ({"trunk_cols": 250}, 3, 32, 18),  # frame 34 falls into the last column: both weights on it
    ],
    ids=["extra-head-rows", "float16-head", "last-column"],
)
def test_graph_variants(tmp_path, opts, b0, B, R):
    pk = _pack(tmp_path, **opts)
    if "trunk_cols" in opts:
        ws = (b0 + B + R) * 640 - 32000
        _, p, i0, al = _position(34, ws)
        assert i0 == 249 and al > 0
    got = host.Enc(pk).block(Audio(dtype=np.int16 if "head_rows" in opts else np.float64), b0, B, R)
    ref = _reference(pk, Audio(dtype=np.int16 if "head_rows" in opts else np.float64), b0, B, R)
    assert np.array_equal(got.view(np.uint16), ref.view(np.uint16))


def test_frames_outside_the_trunk_output_raise(tmp_path):
    pk = _pack(tmp_path, trunk_cols=250)
    with pytest.raises(IndexError):
        host.Enc(pk).block(Audio(), 0, 8, 4)  # frame 0 lies at column 304


def test_features_are_float16_of_float32_means(tmp_path):
    # A head that ignores its input: rows 0-3 are 1, 2, 3, 5, the rest 1/3.
    rows = np.full((13, 768), 1 / 3, np.float32)
    rows[:4] = np.array([1, 2, 3, 5], np.float32)[:, None]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["B", 640])
    out = helper.make_tensor_value_info("emb", TensorProto.FLOAT, ["B", 13, 768])
    nodes = [
        helper.make_node("ReduceSum", ["x", "ax"], ["s"], keepdims=1),
        helper.make_node("Mul", ["s", "zero"], ["s0"]),
        helper.make_node("Unsqueeze", ["s0", "ax"], ["s3"]),
        helper.make_node("Add", ["s3", "rows"], ["emb"]),
    ]
    inits = [numpy_helper.from_array(np.array([1], np.int64), "ax"),
             numpy_helper.from_array(np.zeros((), np.float32), "zero"),
             numpy_helper.from_array(rows, "rows")]
    model = helper.make_model(helper.make_graph(nodes, "head", [x], [out], inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, tmp_path / "head.onnx")
    pk = _pack(tmp_path)
    pk.s_head = _session(tmp_path / "head.onnx")
    got = host.Enc(pk).block(Audio(), 0, 3, 0)
    assert (got[:, 0] == np.float16(2.75)).all()
    assert (got[:, 1:] == np.float16(np.float32(np.float16(1 / 3)))).all()


def test_enc_reads_the_pack_at_each_call(pack, tmp_path):
    enc = host.Enc(types.SimpleNamespace())
    with pytest.raises(AttributeError):
        enc.block(Audio(), 0, 4, 0)
    enc.pk = pack
    assert enc.block(Audio(), 0, 4, 0).shape == (4, 3, 768)
    assert enc.pk is pack


@pytest.mark.parametrize("B", [0, -1])
def test_empty_block_raises(pack, B):
    with pytest.raises(ValueError):
        host.Enc(pack).block(Audio(), 0, B, 2)


def test_blocks_depend_only_on_their_window(pack):
    enc = host.Enc(pack)
    a = enc.block(Audio(), 40, 8, 4)
    enc.block(Audio(), 0, 8, 4)
    assert np.array_equal(a, enc.block(Audio(), 40, 8, 4))


def test_enc_on_a_pack_and_on_an_enc_pair(tmp_path):
    root = write_pack(tmp_path / "p")
    pk = host.Pack(str(root))
    pair = host.EncPair(pk)
    assert pair.trunk_in is pk.trunk_in and pair.trunk_out is pk.trunk_out
    assert pair.s_trunk is not pk.s_trunk and pair.s_head is not pk.s_head
    assert pair.s_trunk.get_session_options().intra_op_num_threads == 1
    assert host.EncPair(pk, threads=2).s_head.get_session_options().intra_op_num_threads == 2
    ref = _reference(pk, Audio(), 0, 8, 4)
    for enc in (host.Enc(pk), host.Enc(pair)):
        assert np.array_equal(enc.block(Audio(), 0, 8, 4).view(np.uint16), ref.view(np.uint16))


def test_enc_pair_needs_both_encoder_roles(tmp_path):
    root = write_pack(tmp_path / "p")
    j = json.loads((root / "host.json").read_text())
    pk = types.SimpleNamespace(root=str(root), j=j, trunk_in="wave", trunk_out="trunk")
    del j["graphs"]["enc_head"]
    with pytest.raises(KeyError, match="enc_head"):
        host.EncPair(pk)
    j["graphs"]["enc_head"] = str(root / "missing.onnx")
    with pytest.raises(Exception, match="missing.onnx"):
        host.EncPair(pk)
    j["graphs"]["enc_head"] = str(root / "enc_head.onnx")  # an absolute name is used as it stands
    assert host.EncPair(pk).s_head.get_inputs()[0].name == "x"
