"""Detail motion sampler: windows fed to the det graph, det and flow columns,
flow noise (seeded or replayed) and de-standardised rows, against a numpy
model of the same arithmetic on the fixture pack's real graphs."""

import numpy as np
import pytest

from fixtures.unified_pack import DROP, write_pack
from fixtures.unified_refs import SessionSpy as Spy
from orvane._p2u import host

C = 4


def _pack(tmp_path, **opts):
    return host.Pack(str(write_pack(tmp_path / "pack", **opts)))


def _tokens(n, seed=1):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((C, 3, 768)).astype(np.float16) for _ in range(n)]


def _idv(seed=2):
    return np.random.default_rng(seed).standard_normal(126)


def reference(pk, idv, feats, noise=None):
    """Rows, hidden outputs and stored normalised rows of a fresh sampler."""
    a = pk.a
    mu, sd = a["det_mu"], a["det_sd"]
    idt = ((idv - a["det_id_mu"]) / a["det_id_sd"]).astype(np.float32)[None]
    rec = None if noise is None else list(noise)
    rng = np.random.default_rng(0)
    W, F = pk.W_TOK, pk.F
    fw, hw, out = [], [], []
    for f4 in feats:
        fw.append(np.asarray(f4, np.float32)[None])
        if len(fw) > W:
            fw.pop(0)
        K = len(fw)
        pad = W - K
        feat = np.zeros((1, W * C, 3, 768), np.float32)
        feat[0, pad * C:] = np.concatenate(fw, axis=1)[0]
        hist = np.zeros((1, W, C * F), np.float32)
        valid = np.zeros((1, W), bool)
        prev = hw[-K:] if len(hw) >= K else hw
        for j, e in enumerate(prev):
            hist[0, W - len(prev) + j] = e
            valid[0, W - len(prev) + j] = True
        tokv = np.zeros((1, W), bool)
        tokv[0, pad:] = True
        xo, h = pk.s_det.run(None, {"feat": feat, "hist": hist, "valid": valid, "tokv": tokv, "idv": idt})
        x = np.zeros((C, F), np.float32)
        x[:, pk.det_dims] = xo[0]
        if pk.s_dflow is not None:
            if rec is not None:
                x0 = np.asarray(rec.pop(0), np.float32).reshape(1, pk.flow_D)
            else:
                x0 = rng.standard_normal((1, pk.flow_D)).astype(np.float32)
            fl = pk.s_dflow.run(None, {"h": h, "x0": x0})[0].reshape(-1, len(pk.flow_dims))
            x[:, pk.flow_dims] = fl[:C]
        hw.append(x.reshape(-1))
        if len(hw) > W:
            hw.pop(0)
        out.append((x * sd + mu, h, x.reshape(-1)))
    return out


F32_STATS = {"det_mu": np.linspace(-0.2, 0.3, 6).astype(np.float32),
             "det_sd": np.linspace(0.5, 1.5, 6).astype(np.float32)}


@pytest.mark.parametrize("opts, tokens, recorded", [
    ({}, 6, False),                                   # W = 3, flow from the seeded generator
    ({}, 4, True),                                    # flow noise replayed
    ({"det_window": 1}, 4, False),
    ({"det_window": 5, "flow_dims": ()}, 7, False),   # no flow graph
    ({"npz_extra": F32_STATS}, 4, False),             # float32 statistics: float32 rows
    ({"det_dims": (5, 0, 2), "flow_dims": (1, 0), "flow_D": 3, "det_F": 7}, 4, False),
])
def test_rows_and_hidden_output_match_the_reference(tmp_path, opts, tokens, recorded):
    pk = _pack(tmp_path, **opts)
    feats = _tokens(tokens)
    noise = None
    if recorded:
        noise = [np.random.default_rng(9 + i).standard_normal(pk.flow_D) for i in range(tokens)]
    ref = reference(pk, _idv(), feats, noise)
    ds = host.DetS(pk, _idv(), noise)
    assert ds.idt.dtype == np.float32 and ds.idt.shape == (1, 126)
    assert ds.mu is pk.a["det_mu"] and ds.sd is pk.a["det_sd"]
    for f4, (rows_r, h_r, x_r) in zip(feats, ref):
        rows, h = ds.step(f4)
        assert rows.dtype == rows_r.dtype and rows.shape == (C, pk.F)
        np.testing.assert_array_equal(rows, rows_r)
        np.testing.assert_array_equal(h, h_r)
        # The history holds the normalised rows, not the returned ones.
        np.testing.assert_array_equal(ds.hist[-1], x_r)
        # float16 features are widened to float32 exactly.
        np.testing.assert_array_equal(ds.feats[-1], f4.astype(np.float32)[None])
    assert len(ds.feats) == len(ds.hist) == min(tokens, pk.W_TOK)


@pytest.mark.parametrize("W", [1, 3, 5])
def test_windows_are_right_aligned_with_each_output_one_slot_after_its_token(tmp_path, W):
    pk = _pack(tmp_path, det_window=W)
    spy = pk.s_det = Spy(pk.s_det)
    feats = _tokens(W + 3)
    ds = host.DetS(pk, _idv())
    Y = {}
    for t, f4 in enumerate(feats, start=1):
        ds.step(f4)
        Y[t] = ds.hist[-1]
        fd = spy.feeds[-1]
        assert fd["feat"].shape == (1, W * C, 3, 768) and fd["hist"].shape == (1, W, C * pk.F)
        assert fd["valid"].dtype == bool and fd["tokv"].dtype == bool
        for s in range(W):
            tok = t - (W - 1 - s)          # token whose features sit in slot s
            frames = fd["feat"][0, s * C:(s + 1) * C]
            if tok >= 1:
                np.testing.assert_array_equal(frames, feats[tok - 1].astype(np.float32))
            else:
                assert not frames.any()
            assert fd["tokv"][0, s] == (tok >= 1)
            out = t - (W - s)               # token whose output sits in history slot s
            if out >= 1:
                np.testing.assert_array_equal(fd["hist"][0, s], Y[out])
            else:
                assert not fd["hist"][0, s].any()
            assert fd["valid"][0, s] == (out >= 1)


def test_det_and_flow_columns(tmp_path):
    # F = 6, det columns 0..3, flow columns 3 and 4: 3 is in both, 5 in neither.
    pk = _pack(tmp_path)
    det = pk.s_det = Spy(pk.s_det)
    flow = pk.s_dflow = Spy(pk.s_dflow)
    ds = host.DetS(pk, _idv())
    for f4 in _tokens(3):
        rows, h = ds.step(f4)
        x = ds.hist[-1].reshape(C, pk.F)
        xo, fl = det.outs[-1][0][0], flow.outs[-1][0].reshape(-1, 2)[:C]
        np.testing.assert_array_equal(x[:, :3], xo[:, :3])
        np.testing.assert_array_equal(x[:, 3], fl[:, 0])        # flow wins over det
        np.testing.assert_array_equal(x[:, 4], fl[:, 1])
        assert not x[:, 5].any()
        np.testing.assert_array_equal(rows[:, 5], np.broadcast_to(pk.a["det_mu"][5], (C,)))
        # The hidden output reaches det_flow as returned, and is returned unchanged.
        np.testing.assert_array_equal(flow.feeds[-1]["h"], h)
        assert h is det.outs[-1][1]


def test_seeded_flow_noise_is_the_seed_zero_stream(tmp_path):
    pk = _pack(tmp_path)
    flow = pk.s_dflow = Spy(pk.s_dflow)
    a, b = host.DetS(pk, _idv()), host.DetS(pk, _idv(5))
    ref = np.random.default_rng(0)
    for f4 in _tokens(3):
        a.step(f4)
        want = ref.standard_normal((1, pk.flow_D)).astype(np.float32)
        got = flow.feeds[-1]["x0"]
        assert got.dtype == np.float32 and got.shape == (1, pk.flow_D)
        np.testing.assert_array_equal(got, want)
    first = b._x0()
    np.testing.assert_array_equal(first, np.random.default_rng(0).standard_normal((1, pk.flow_D))
                                  .astype(np.float32))
    assert isinstance(a.rng, np.random.Generator)


def test_without_a_flow_graph_no_noise_is_taken(tmp_path):
    pk = _pack(tmp_path, flow_dims=())
    assert pk.s_dflow is None
    rec = [np.zeros(pk.flow_D)] * 2
    seeded, replayed = host.DetS(pk, _idv()), host.DetS(pk, _idv(), rec)
    for f4 in _tokens(4):
        seeded.step(f4)
        replayed.step(f4)
    assert len(replayed.rec) == 2
    assert seeded.rng.bit_generator.state == np.random.default_rng(0).bit_generator.state


def test_a_recording_is_replayed_in_order_then_runs_out(tmp_path):
    pk = _pack(tmp_path)
    flow = pk.s_dflow = Spy(pk.s_dflow)
    rec = [np.full((1, pk.flow_D), i + 0.5) for i in range(3)]
    ds = host.DetS(pk, _idv(), rec)
    feats = _tokens(4)
    for i in range(3):
        ds.step(feats[i])
        np.testing.assert_array_equal(flow.feeds[-1]["x0"], rec[i].astype(np.float32))
    with pytest.raises(IndexError):
        ds.step(feats[3])
    assert len(rec) == 3 and ds.rec == []                 # the caller's list is untouched
    # No roll-back: the failed token's features stay, without a history entry.
    assert len(ds.feats) == 3 and len(ds.hist) == 3
    # The generator is never a fallback once a recording was given.
    assert ds.rng.bit_generator.state == np.random.default_rng(0).bit_generator.state


def test_a_recorded_vector_of_the_wrong_size_is_refused(tmp_path):
    pk = _pack(tmp_path)
    ds = host.DetS(pk, _idv(), [np.zeros(pk.flow_D + 1), np.ones(pk.flow_D)])
    with pytest.raises(ValueError):
        ds._x0()
    np.testing.assert_array_equal(ds._x0(), np.ones((1, pk.flow_D), np.float32))


@pytest.mark.parametrize("n_out", [1, 3])
def test_a_det_graph_with_other_than_two_outputs_fails(tmp_path, n_out):
    pk = _pack(tmp_path)
    pk.s_det = Spy(pk.s_det, outputs=lambda out: (list(out) * 2)[:n_out])
    with pytest.raises(ValueError, match="unpack"):
        host.DetS(pk, _idv()).step(_tokens(1)[0])


def test_construction_errors(tmp_path):
    pk = _pack(tmp_path, npz_extra={"det_id_sd": DROP})
    with pytest.raises(KeyError, match="det_id_sd"):
        host.DetS(pk, _idv())
    ds = host.DetS(_pack(tmp_path / "ok"), _idv())
    with pytest.raises(ValueError):
        ds.step(np.zeros((C, 768, 3), np.float16))
