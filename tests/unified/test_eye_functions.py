"""Blink-timing features and the eyelid path."""
import numpy as np
import pytest

from fixtures import blink_reference as ref
from orvane._p2u import host


@pytest.mark.parametrize(
    "tau, started, slot",
    [
        (0, False, 0), (0, True, 13), (3, False, 0), (3.999, False, 0), (4, False, 1), (4, True, 14),
        (24, False, 5), (25, False, 6), (124, False, 11), (125, False, 12), (125, True, 25),
        (10**9 - 1, False, 12), (10**9 - 1, True, 25), (37.5, True, 20), (np.int64(50), np.bool_(True), 22),
        (7, [], 1), (7, "yes", 14), (7, 0, 1),
    ],
)
def test_tau_feat_one_hot_slot(tau, started, slot):
    x = host.tau_feat(tau, started)
    assert x.dtype == np.float32 and x.shape == (26,)
    assert np.flatnonzero(x).tolist() == [slot] and x[slot] == 1.0
    np.testing.assert_array_equal(x, ref.tau_feat(tau, bool(started)))


def test_tau_feat_keywords_and_fresh_vectors():
    a = host.tau_feat(tau=30, started=True)
    a[:] = 7
    assert host.tau_feat(30, True).sum() == 1.0


def test_tau_feat_out_of_range():
    # Below zero there is no bin; at or past the last edge the last bin holds it.
    for bad in (-1, -0.5, float("nan")):
        with pytest.raises(ValueError):
            host.tau_feat(bad, False)
    assert np.flatnonzero(host.tau_feat(10**9, True)).tolist() == [25]
    assert np.flatnonzero(host.tau_feat(1e15, False)).tolist() == [12]
    with pytest.raises(TypeError):
        host.tau_feat(3)


def _table(rng, K=5, D=12):
    c = np.concatenate([[0.0], np.sort(rng.uniform(0.05, 1.0, K - 1))])
    return rng.normal(size=(K, D)), c


@pytest.mark.parametrize("u_kind", ["scalar", "vector", "one"])
def test_path_delta_matches_reference_everywhere(u_kind):
    rng = np.random.default_rng(5)
    d, c = _table(rng)
    u = {"scalar": 0.3, "vector": rng.normal(size=12), "one": np.array([0.7])}[u_kind]
    keys = np.concatenate([rng.uniform(-0.5, 1.5, 200), c, [0.0, -0.0, c[-1] + 1e-12, 1e-300]])
    got = host.path_delta(keys, d, c, u)
    assert got.dtype == np.float64 and got.shape == (len(keys), 12)
    np.testing.assert_array_equal(got, ref.path_delta(keys, d, c, u))


def test_path_delta_shapes_of_edges():
    rng = np.random.default_rng(1)
    d, c = _table(rng)
    d[0] = 99.0  # the origin row is never read
    np.testing.assert_array_equal(host.path_delta(0.0, d, c, 0.2), np.zeros((1, 12)))
    # Below zero: the first segment continued through the origin.
    np.testing.assert_array_equal(host.path_delta([-0.25], d, c, 0.2)[0], (-0.25 / c[1]) * d[1])
    # At the last knot exactly its row; beyond it the slope.
    np.testing.assert_array_equal(host.path_delta(c[-1], d, c, 0.2)[0], d[-1])
    np.testing.assert_allclose(host.path_delta(c[-1] + 2.0, d, c, 0.2)[0], d[-1] + 0.4, rtol=0, atol=1e-12)
    # Interior knots land on their own row (up to rounding).
    np.testing.assert_allclose(host.path_delta(c[1:-1], d, c, 0.2), d[1:-1], rtol=0, atol=1e-12)
    assert host.path_delta(np.zeros(0), d, c, 0.2).shape == (0, 12)
    assert host.path_delta(np.float32(0.3), d.astype(np.float32), c, 0.2).dtype == np.float64


def test_path_delta_continuous_at_zero_with_zero_origin_row():
    rng = np.random.default_rng(2)
    d, c = _table(rng)
    d[0] = 0.0
    eps = np.array([-1e-6, 1e-6])
    out = host.path_delta(eps, d, c, 0.0)
    np.testing.assert_allclose(out[1], -out[0], rtol=1e-9)
    # Keys between 0 and the first positive knot follow the same line as below 0.
    q = c[1] / 3
    np.testing.assert_allclose(host.path_delta(q, d, c, 0.0)[0], (q / c[1]) * d[1], rtol=1e-12)


def test_path_delta_repeated_knots_make_a_step():
    d = np.array([[0.0], [1.0], [2.0], [5.0], [7.0], [9.0]])
    c = np.array([0.0, 1.0, 2.0, 2.0, 3.0, 3.0])
    out = host.path_delta([2.0, 2.0 + 1e-9, 3.0], d, c, 0.0)[:, 0]
    assert out[0] == 2.0  # at the repeated key: the first copy's row
    assert out[1] == pytest.approx(5.0, abs=1e-6)  # just above: on from the last copy
    assert out[2] == 9.0  # a repeated last knot: the last copy, by the slope formula


def test_path_delta_tiny_first_knot_divides_by_floor():
    d = np.array([[0.0, 0.0], [2.0, 4.0], [3.0, 5.0]])
    c = np.array([0.0, 0.0, 1.0])
    np.testing.assert_array_equal(host.path_delta(-1e-9, d, c, 0.0)[0], (-1e-9 / 1e-9) * d[1])


def test_path_delta_nan_key_gives_nan_row():
    rng = np.random.default_rng(3)
    d, c = _table(rng)
    out = host.path_delta([0.2, np.nan], d, c, 0.1)
    assert np.isnan(out[1]).all() and np.isfinite(out[0]).all()


@pytest.mark.parametrize(
    "d_shape, c, u",
    [
        ((3, 12), [0.1, 0.5, 1.0], 0.1),  # first knot above 0: keys below it would have no segment
        ((1, 12), [0.0], 0.1),  # a single knot
        ((4, 12), [0.0, 0.5, 1.0], 0.1),  # rows and knots disagree
        ((3, 12), [0.0, 0.5, 1.0], [0.1, 0.2]),  # slope of another length
        ((12,), [0.0, 0.5, 1.0], 0.1),  # not a table
    ],
)
def test_path_delta_refuses_tables_it_cannot_serve(d_shape, c, u):
    with pytest.raises(ValueError):
        host.path_delta([0.3], np.ones(d_shape), c, u)


def test_path_delta_leaves_inputs_alone():
    rng = np.random.default_rng(4)
    d, c = _table(rng)
    p = rng.uniform(-1, 2, 10)
    copies = [x.copy() for x in (p, d, c)]
    host.path_delta(p, d, c, 0.5)
    for a, b in zip((p, d, c), copies):
        np.testing.assert_array_equal(a, b)
