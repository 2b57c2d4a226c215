"""Bank retrieval with hysteresis."""

from types import SimpleNamespace

import numpy as np
import pytest

from fixtures import unified_pack as up
from unified_helpers import host  # noqa: F401  (fixture)


class RetrRef:
    """Bank retrieval written out with numpy."""

    def __init__(self, idn, hyst=0.85):
        self.Kb = idn.bank_key
        self.proj, self.mu = idn.bank_proj, idn.bank_mu
        if self.proj is not None:
            self.Kb = (self.Kb - self.mu) @ self.proj
        self.sd, self.hyst, self.prev = idn.bank_sd, hyst, None

    def __call__(self, keys):
        Q = np.asarray(keys, np.float64)
        if self.proj is not None:
            Q = (Q - self.mu) @ self.proj
        D = np.linalg.norm((Q[:, None, :] - self.Kb[None, :, :]) / self.sd, axis=-1)
        out = []
        for t in range(len(Q)):
            best = int(np.argmin(D[t]))
            if self.prev is not None and D[t, self.prev] <= D[t, best] / self.hyst:
                best = self.prev
            out.append(best)
            self.prev = best
        return np.array(out, np.int64)


def bank(keys, sd=1.0):
    """A bank on a line: entry n at key keys[n] (one dimension, no projection)."""
    k = np.asarray(keys, np.float64).reshape(-1, 1)
    return SimpleNamespace(bank_key=k, bank_proj=None, bank_mu=None, bank_sd=np.array([sd]))


@pytest.mark.parametrize("entries, prev, key, want", [
    # previous entry at distance 1.0, best at 0.86: kept (1.0 <= 0.86 / 0.85)
    ([0.0, 1.86], 0, 1.0, 0),
    # best at 0.84: taken (0.84 / 0.85 < 1.0)
    ([0.0, 1.84], 0, 1.0, 1),
    # a best distance of 0 moves the choice unless the previous is also 0
    ([0.0, 0.5], 0, 0.5, 1),
    ([0.5, 0.2, 0.5], 2, 0.5, 2),
    # equal smallest distances: the lower index is best, the previous one stays
    ([0.0, 2.0], 1, 1.0, 1),
    ([0.0, 2.0], None, 1.0, 0),
])
def test_hysteresis(host, entries, prev, key, want):
    r = host.Retr(bank(entries))
    if prev is not None:
        r([[entries[prev]]])
        r.prev = prev
    assert r([[key]]).tolist() == [want]
    assert r.prev == want


def test_first_frame_takes_the_nearest_whatever_the_factor(host):
    for hyst in (0.85, 1e-9, 1.0, 5.0):
        r = host.Retr(bank([0.0, 1.0, 2.0]), hyst)
        assert r.prev is None
        assert r([[1.2]]).tolist() == [1]
        assert r.hyst == hyst


def test_ties_take_the_lowest_index(host):
    r = host.Retr(bank([1.0, -1.0, 1.0]))
    assert r([[0.0]]).tolist() == [0]


def test_choice_carries_across_calls(host):
    r = host.Retr(bank([0.0, 1.0]))
    assert r([[0.1], [0.45]]).tolist() == [0, 0]   # 0.45 <= 0.55 / 0.85
    assert r([[0.53]]).tolist() == [0]             # 0.53 <= 0.47 / 0.85 = 0.553
    assert r([[0.56]]).tolist() == [1]             # 0.56 > 0.44 / 0.85 = 0.518


def test_no_rows_leave_prev_unchanged(host):
    r = host.Retr(bank([0.0, 1.0]))
    r([[0.9]])
    for empty in (np.zeros((0, 1)), []):
        out = r(empty)
        assert out.shape == (0,) and out.dtype == np.int64
        assert r.prev == 1


def test_matches_the_numpy_reference(host, tmp_path):
    rng = np.random.default_rng(7)
    for opts in (dict(), dict(bank_proj=None, bank_mu=None), dict(nb=40, key_w=9, proj_w=9)):
        idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4, **opts), None)
        ref, r = RetrRef(idn), host.Retr(idn)
        Kb = idn.bank_key if idn.bank_proj is None else r.Kb
        np.testing.assert_allclose(r.Kb, ref.Kb, rtol=1e-13, atol=1e-13)
        for T in (1, 7, 30):
            keys = idn.bank_key[rng.integers(0, len(idn.bank_key), T)] + \
                rng.standard_normal((T, idn.bank_key.shape[1])) * 0.6
            got = r(keys.tolist())
            assert got.dtype == np.int64
            np.testing.assert_array_equal(got, ref(keys))
        assert r.prev == ref.prev and Kb is r.Kb


def test_exact_distances_without_projection(host):
    # Wide keys: the distance sums run through numpy's pairwise summation.
    rng = np.random.default_rng(3)
    for k in (3, 8, 13, 40):
        idn = SimpleNamespace(bank_key=rng.standard_normal((25, k)), bank_proj=None, bank_mu=None,
                              bank_sd=rng.random(k) + 0.5)
        keys = rng.standard_normal((60, k))
        for hyst in (0.85, 0.999999):
            np.testing.assert_array_equal(host.Retr(idn, hyst)(keys), RetrRef(idn, hyst)(keys))


def test_attributes_are_the_identitys_arrays(host, tmp_path):
    idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4), None)
    r = host.Retr(idn)
    assert r.proj is idn.bank_proj and r.mu is idn.bank_mu and r.sd is idn.bank_sd
    assert r.Kb.shape == (len(idn.bank_key), idn.bank_proj.shape[1])
    plain = SimpleNamespace(bank_key=np.eye(3), bank_proj=None, bank_mu=None, bank_sd=np.ones(3))
    r = host.Retr(plain)
    assert r.Kb is plain.bank_key and r.proj is None and r.mu is None
    r.prev = 2
    assert r([[0.0, 0.0, 1.0]]).tolist() == [2]


def test_previous_index_outside_the_bank(host):
    r = host.Retr(bank([0.0, 1.0, 2.0]))
    r.prev = 7
    with pytest.raises(IndexError):
        r([[0.0]])
    assert r.prev == 7
    r.prev = -1                          # counts from the end, as an array index does
    assert r([[1.8]]).tolist() == [-1]


def test_scalar_scale_broadcasts(host):
    idn = SimpleNamespace(bank_key=np.array([[0.0, 0.0], [3.0, 4.0]]), bank_proj=None, bank_mu=None,
                          bank_sd=np.float64(2.0))
    assert host.Retr(idn)([[2.0, 2.5]]).tolist() == [1]


def test_shape_errors_leave_prev_unchanged(host, tmp_path):
    idn = host.Identity(up.write_identity(tmp_path / "i.npz", src_hw=4), None)
    r = host.Retr(idn)
    r(idn.bank_key[:1])
    before = r.prev
    for bad in (np.zeros((2, 5)), np.zeros((2, 7)), np.zeros(6)):
        with pytest.raises(ValueError):
            r(bad)
        assert r.prev == before
    with pytest.raises(ValueError):
        r([["a", "b", "c", "d", "e", "f"]])


def test_projection_needs_a_centre(host):
    idn = SimpleNamespace(bank_key=np.eye(3), bank_proj=np.ones((3, 2)), bank_mu=None,
                          bank_sd=np.ones(2))
    with pytest.raises(TypeError):
        host.Retr(idn)
