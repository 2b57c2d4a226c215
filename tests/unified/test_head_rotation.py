"""Head-rotation generator: the feeds of the context and drawing graphs, the
noise calls, the control points and the spline rows, against a numpy model
that keeps every control point by its absolute number (no caches, no
compaction) and runs the fixture pack's real graphs."""

import math

import numpy as np
import pytest

from fixtures.unified_pack import DROP, write_pack
from fixtures.unified_refs import SessionSpy as Spy
from orvane._p2u import host

C = 4


class LogNoise:
    """A noise source of the caller's own, logging each call."""

    def __init__(self, seed):
        self.n, self.log = host.NumpyNoise(seed), []

    def code(self, pr):
        self.log.append(("code", pr))
        return self.n.code(pr)

    def u(self):
        self.log.append(("u",))
        return self.n.u()

    def x0(self, n):
        self.log.append(("x0", n))
        return self.n.x0(n)


def _pack(tmp_path, head=None, **opts):
    return host.Pack(str(write_pack(tmp_path / "pack", head=head, **opts)))


def _inputs(n, seed=1):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((C, 3, 768)).astype(np.float16),
             rng.standard_normal((1, 8)).astype(np.float32)) for _ in range(n)]


def _idv(seed=3):
    v = np.random.default_rng(seed).standard_normal(129)
    v[126:] = [4.0, -7.5, 12.25]
    return v


def bweights(u, p):
    u = np.asarray(u, np.float64)
    if p == 3:
        return np.stack([(1 - u) ** 3, 3 * u ** 3 - 6 * u ** 2 + 4,
                         -3 * u ** 3 + 3 * u ** 2 + 3 * u + 1, u ** 3], axis=-1) / 6.0

    def N(x):
        s = np.zeros_like(x)
        for k in range(p + 2):
            s = s + (-1) ** k * math.comb(p + 1, k) * np.maximum(x - k, 0) ** p
        return s / math.factorial(p)
    return np.stack([N(u + p - i) for i in range(p + 1)], axis=-1)


class Reference:
    """Every control point kept by its number m (points m < 0 are zero)."""

    def __init__(self, pk, idv, noise):
        h, a = pk.h, pk.a
        self.pk, self.noise = pk, noise
        self.p, self.nk, self.S, self.D = (int(h[k]) for k in ("p", "nk", "S", "D"))
        self.pf, self.nkf, self.ncode, self.Lc = (int(h[k]) for k in ("pf", "nkf", "ncode", "Lc"))
        iv = np.asarray(idv, np.float64).reshape(1, -1)
        self.idt = (iv.astype(np.float32) - a["h2l_id_mu"].astype(np.float32)) / a["h2l_id_sd"].astype(np.float32)
        self.pose = iv[:, 126:129].astype(np.float32)
        self.l_mu, self.l_sd = np.float32(a["h2l_l_mu"]), np.float32(a["h2l_l_sd"])
        self.lprev = np.float32(math.log(h["eps"]))
        self.hid = np.zeros(h["hid_shape"], np.float32)
        self.slow, self.fast, self.code, self.k = [], [], 0, 0

    @staticmethod
    def point(pts, m):
        return pts[m] if m >= 0 else np.zeros((1, 3), np.float32)

    def window(self, pts, n):
        return np.concatenate([self.point(pts, m) for m in range(n * self.k - self.S, n * self.k)]
                              or [np.zeros((0, 3), np.float32)])[None, None]

    def rows(self, pts, Dq, q):
        t = C * self.k + np.arange(C)
        Wb = bweights((t % Dq) / Dq, q)
        out = np.zeros((C, 3))
        for i in range(q + 1):
            cp = np.concatenate([self.point(pts, m) for m in t // Dq - q + i]).astype(np.float64)
            out = out + Wb[:, i:i + 1] * cp
        return out

    def step(self, feat4, h):
        k = self.k
        g, self.hid, pr = self.pk.s_hctx.run(None, {
            "f": np.asarray(feat4, np.float32).reshape(1, 1, C, 3, 768),
            "hh": np.asarray(h, np.float32).reshape(1, 1, -1),
            "shist": self.window(self.slow, self.nk), "fhist": self.window(self.fast, self.nkf),
            "lprev": np.array([[self.lprev]], np.float32), "tok": np.array([[k]], np.int64),
            "idt": self.idt, "hid": self.hid, "pose_deg": self.pose,
            "k0": np.array([1.0 if k == 0 else 0.0], np.float32)})
        if self.ncode and k % self.Lc == 0:
            self.code = self.noise.code(pr)
        u = self.noise.u()
        x0 = self.noise.x0(1 + 3 * self.nkf + 3 * self.nk)
        lpn = np.array([(self.lprev - self.l_mu) / self.l_sd], np.float32)
        dfa, dsl, lk = self.pk.s_hdraw.run(None, {"g": g, "code": np.array([self.code], np.int64),
                                                  "u": u, "x0": x0, "lpn": lpn})
        for pts, n, inc in ((self.slow, self.nk, dsl), (self.fast, self.nkf, dfa)):
            run = self.point(pts, n * k - 1).copy()
            for i in range(n):
                run = run + inc[:, i]
                pts.append(run.astype(np.float32))
        self.lprev = np.float32(np.asarray(lk).reshape(-1)[0])
        out = self.rows(self.slow, self.D, self.p) + self.rows(self.fast, C // self.nkf, self.pf)
        self.k += 1
        return out


SETTINGS = [
    {},                                                  # p = pf = 3, nk = 1, nkf = 2, S = 8, Lc = 3
    {"Lc": 1, "S": 0},
    {"ncode": 0, "S": 1},
    {"p": 2, "pf": 1, "nkf": 4, "S": 3},                 # the general B-spline form
    {"nk": 2, "D": 2, "S": 5, "pf": 2, "nkf": 1},
    {"nk": 4, "D": 1, "p": 1, "eps": 3},
]


@pytest.mark.parametrize("head", SETTINGS)
def test_rows_and_state_match_the_reference(tmp_path, head):
    pk = _pack(tmp_path, head)
    ref = Reference(pk, _idv(), host.NumpyNoise(7))
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(7))
    np.testing.assert_array_equal(hl.idt, ref.idt)
    np.testing.assert_array_equal(hl.pose_deg, ref.pose)
    assert hl.pose_deg.dtype == hl.idt.dtype == np.float32
    for feat4, h in _inputs(9):
        rows = hl.step(feat4, h)
        want = ref.step(feat4, h)
        assert rows.dtype == np.float64 and rows.shape == (C, 3)
        np.testing.assert_array_equal(rows, want)
        np.testing.assert_array_equal(hl.hid, ref.hid)
        assert hl.lprev == ref.lprev and hl.code == ref.code and hl.k == ref.k


@pytest.mark.parametrize("cap, keep", [(1024, 64), (8, 2), (5, 0), (6, 5), (2, 1), (3, 0)])
def test_compaction_leaves_the_rows_and_token_numbers_unchanged(tmp_path, cap, keep):
    pk = _pack(tmp_path, {"nk": 2, "D": 2, "S": 3, "pf": 2})
    ctx = pk.s_hctx = Spy(pk.s_hctx)
    ref = Reference(pk, _idv(), host.NumpyNoise(4))
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(4), cap_tokens=cap, keep_tokens=keep)
    for k, (feat4, h) in enumerate(_inputs(23)):
        np.testing.assert_array_equal(hl.step(feat4, h), ref.step(feat4, h))
        assert ctx.feeds[-1]["tok"].tolist() == [[k]]
        assert 0 <= hl.k - hl.kb <= cap
    assert hl.cps.shape == (1, hl.p + hl.nk * cap + hl.S, 3)
    assert hl.cpf.shape == (1, hl.pf + hl.nkf * cap + hl.S, 3)


def test_defaults_compact_first_at_token_1023(tmp_path):
    pk = _pack(tmp_path, {"S": 2})
    ctx = pk.s_hctx = Spy(pk.s_hctx)
    a = host.HeadL(pk, _idv(), host.NumpyNoise(1))
    b = host.HeadL(pk, _idv(), host.NumpyNoise(1), cap_tokens=4096)
    for k, (feat4, h) in enumerate(_inputs(1025, seed=5)):
        np.testing.assert_array_equal(a.step(feat4, h), b.step(feat4, h))
        if k == 1022:
            assert a.kb == 0
        if k == 1023:
            assert a.kb == 959 and ctx.feeds[-2]["tok"].tolist() == [[1023]]
    assert a.k == 1025 and a.k - a.kb == 66 and b.kb == 0


def test_compaction_with_keep_zero_keeps_the_newest_positions(tmp_path):
    pk = _pack(tmp_path, {"S": 3})
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(2), cap_tokens=50, keep_tokens=0)
    for feat4, h in _inputs(10):
        hl.step(feat4, h)
    caches = ((hl.cps, hl.nk, hl.p), (hl.cpf, hl.nkf, hl.pf))
    newest = [buf[0, hl.S + n * hl.k - hl.S:hl.S + n * hl.k + q].copy() for buf, n, q in caches]
    hl._compact()
    assert hl.kb == 10
    for (buf, n, q), want in zip(caches, newest):
        np.testing.assert_array_equal(buf[0, :hl.S + q], want)
        assert not buf[0, hl.S + q:].any()
    hl._compact()                                    # nothing left to drop
    assert hl.kb == 10


def test_first_and_second_token(tmp_path):
    pk = _pack(tmp_path, {"S": 3})
    ctx = pk.s_hctx = Spy(pk.s_hctx)
    draw = pk.s_hdraw = Spy(pk.s_hdraw)
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(3))
    (f1, h1), (f2, h2) = _inputs(2)
    rows = hl.step(f1, h1)
    fd = ctx.feeds[0]
    assert fd["tok"].tolist() == [[0]] and fd["tok"].dtype == np.int64
    assert fd["k0"].tolist() == [1.0] and fd["k0"].dtype == np.float32
    assert fd["lprev"].dtype == np.float32 and fd["lprev"][0, 0] == np.float32(math.log(0.01))
    assert not fd["hid"].any() and fd["hid"].shape == (1, 6)
    assert not fd["shist"].any() and not fd["fhist"].any() and fd["shist"].shape == (1, 1, 3, 3)
    np.testing.assert_array_equal(fd["pose_deg"], [[4.0, -7.5, 12.25]])
    # Frame 0 reads only the zero points before the first token.
    assert rows[0].tolist() == [0.0, 0.0, 0.0]
    # Each new point is its predecessor plus one increment.
    dfa, dsl, lk = draw.outs[0]
    np.testing.assert_array_equal(hl.cps[0, hl.S + hl.p], dsl[0, 0])
    np.testing.assert_array_equal(hl.cpf[0, hl.S + hl.pf + 1], (dfa[0, 0] + dfa[0, 1]).astype(np.float32))

    hl.step(f2, h2)
    fd = ctx.feeds[1]
    assert fd["tok"].tolist() == [[1]] and fd["k0"].tolist() == [0.0]
    assert fd["lprev"][0, 0] == lk.reshape(-1)[0]
    np.testing.assert_array_equal(fd["shist"][0, 0, -1], dsl[0, 0])
    assert not fd["shist"][0, 0, :-1].any()
    np.testing.assert_array_equal(fd["hid"], ctx.outs[0][1])
    assert draw.feeds[1]["lpn"][0] == (lk.reshape(-1)[0] - np.float32(-2.0)) / np.float32(0.5)


@pytest.mark.parametrize("ncode, Lc", [(4, 3), (4, 1), (0, 3)])
def test_noise_calls_and_code_schedule(tmp_path, ncode, Lc):
    pk = _pack(tmp_path, {"ncode": ncode, "Lc": Lc})
    ctx = pk.s_hctx = Spy(pk.s_hctx)
    draw = pk.s_hdraw = Spy(pk.s_hdraw)
    noise = LogNoise(11)
    hl = host.HeadL(pk, _idv(), noise)
    assert hl.nx0 == 10                              # nk = 1, nkf = 2
    last = 0
    for k, (feat4, h) in enumerate(_inputs(8)):
        noise.log.clear()
        hl.step(feat4, h)
        kinds = [c[0] for c in noise.log]
        due = ncode != 0 and k % Lc == 0
        assert kinds == (["code", "u", "x0"] if due else ["u", "x0"])
        assert noise.log[-1] == ("x0", 10)
        if due:
            assert noise.log[0][1] is ctx.outs[-1][2]      # pr handed over as the graph gave it
            last = hl.code
        assert draw.feeds[-1]["code"].tolist() == [last] and draw.feeds[-1]["code"].dtype == np.int64
    if ncode == 0:
        assert last == 0


def test_recorded_noise_is_replayed(tmp_path):
    pk = _pack(tmp_path)
    draw = pk.s_hdraw = Spy(pk.s_hdraw)
    rec = {"code": [2, 1], "u": [0.25, 0.5, 0.75, 1.0], "x0": np.arange(40.0).reshape(4, 10)}
    hl = host.HeadL(pk, _idv(), host.RecNoise(rec))
    for k, (feat4, h) in enumerate(_inputs(4)):
        hl.step(feat4, h)
        fd = draw.feeds[-1]
        assert fd["code"].tolist() == [[2, 2, 2, 1][k]]
        assert fd["u"].tolist() == [rec["u"][k]]
        np.testing.assert_array_equal(fd["x0"], rec["x0"][k:k + 1].astype(np.float32))
    with pytest.raises(IndexError):
        hl.step(*_inputs(1)[0])
    assert hl.k == 4


def test_rows_of_a_cache(tmp_path):
    pk = _pack(tmp_path, {"S": 2})
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(0))
    hl.cps[...] = np.random.default_rng(4).standard_normal(hl.cps.shape)
    t = np.arange(C)
    Wb = bweights((t % hl.D) / hl.D, hl.p)
    want = np.zeros((C, 3))
    for i in range(hl.p + 1):            # point t // D - p + i sits at position S + p + that
        want = want + Wb[:, i:i + 1] * hl.cps[0, hl.S + t // hl.D + i].astype(np.float64)
    np.testing.assert_array_equal(hl._rows(hl.cps, hl.nk, hl.D, hl.p), want)


@pytest.mark.parametrize("head, kw, err", [
    ({"eps": 0}, {}, ValueError),
    ({"eps": -1.0}, {}, ValueError),
    ({"Lc": DROP}, {}, KeyError),
    ({"hid_shape": DROP}, {}, KeyError),
    ({"nkf": "x"}, {}, ValueError),
    ({}, {"cap_tokens": 4, "keep_tokens": 4}, ValueError),
    ({}, {"cap_tokens": 4, "keep_tokens": -1}, ValueError),
    ({"D": 0}, {}, ValueError),
    ({"ncode": 2, "Lc": 0}, {}, ValueError),
])
def test_construction_errors(tmp_path, head, kw, err):
    pk = _pack(tmp_path)
    h = dict(pk.h)
    for key, v in head.items():
        if v is DROP:
            h.pop(key)
        else:
            h[key] = v
    pk.h = h
    with pytest.raises(err):
        host.HeadL(pk, _idv(), host.NumpyNoise(0), **kw)


def test_step_errors_keep_what_happened_before(tmp_path):
    pk = _pack(tmp_path)
    hl = host.HeadL(pk, _idv(), host.NumpyNoise(0))
    feat4, h = _inputs(1)[0]
    with pytest.raises(ValueError):
        hl.step(feat4[:3], h)
    assert hl.k == 0
    pk.s_hdraw = Spy(pk.s_hdraw, outputs=lambda out: list(out)[:2])
    hid0 = hl.hid
    with pytest.raises(ValueError, match="unpack"):
        hl.step(feat4, h)
    assert hl.k == 0 and hl.hid is not hid0          # the context graph's state change stays
