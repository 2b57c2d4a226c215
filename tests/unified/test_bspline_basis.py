"""Uniform B-spline basis: cardinal B-spline and control-point weights."""
import math

import numpy as np
import pytest

from orvane._p2u import host


def _np_reference(x, p):
    x = np.asarray(x, dtype=np.float64)
    s = np.zeros_like(x)
    for k in range(p + 2):
        s = s + ((-1) ** k) * math.comb(p + 1, k) * np.maximum(x - k, 0) ** p
    return s / math.factorial(p)


def _bweights_reference(u, p=3):
    u = np.asarray(u, dtype=np.float64)
    if p == 3:
        return np.stack([(1 - u) ** 3, 3 * u**3 - 6 * u**2 + 4, -3 * u**3 + 3 * u**2 + 3 * u + 1, u**3], axis=-1) / 6.0
    return np.stack([_np_reference(u + p - i, p) for i in range(p + 1)], axis=-1)


# numpy's float power may use a vector math library; integer powers other
# than 0, 1 and 2 may differ from it in the last place, and the alternating
# sum of the general form carries that to an absolute error near the ulp of
# its largest term.
@pytest.mark.parametrize("p", [1, 2, 3, 4, 5])
def test_np_against_numpy(p):
    x = np.concatenate([np.linspace(-1, p + 2, 997), np.arange(-1, p + 3, dtype=np.float64)])
    got = host._Np(x, p)
    assert got.dtype == np.float64 and got.shape == x.shape
    ref = _np_reference(x, p)
    if p <= 2:
        assert np.array_equal(got, ref)
    else:
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-11)
    assert (got[x <= 0] == 0).all()


def test_np_knots_of_degree_three():
    assert np.allclose(host._Np([0, 1, 2, 3, 4], 3), [0, 1 / 6, 4 / 6, 1 / 6, 0], rtol=0, atol=1e-16)
    assert host._Np(np.float32(1.5), 3).shape == ()
    with pytest.raises(TypeError):
        host._Np([0.5], 3.0)


@pytest.mark.parametrize(
    "u, p, expected",
    [
        (0.0, 3, [1 / 6, 4 / 6, 1 / 6, 0]),
        (0.5, 3, [1 / 48, 23 / 48, 23 / 48, 1 / 48]),
        (1.0, 3, [0, 1 / 6, 4 / 6, 1 / 6]),
        (0.25, 1, [0.75, 0.25]),
        (0.25, 2, [0.75**2 / 2, (-2 * 0.0625 + 0.5 + 1) / 2, 0.0625 / 2]),
        (0.5, 3.0, [1 / 48, 23 / 48, 23 / 48, 1 / 48]),
    ],
)
def test_bweights_hand_values(u, p, expected):
    got = host.bweights(u, p)
    assert got.dtype == np.float64 and got.shape == (len(expected),)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-16)


@pytest.mark.parametrize("p", [1, 2, 3, 4])
def test_bweights_against_numpy(p):
    u = np.random.default_rng(p).random(500)
    got = host.bweights(u, p)
    assert got.shape == (500, p + 1)
    ref = _bweights_reference(u, p)
    if p <= 2:
        assert np.array_equal(got, ref)
    else:
        np.testing.assert_allclose(got, ref, rtol=0, atol=1e-11)
    np.testing.assert_allclose(got.sum(axis=1), 1.0, rtol=0, atol=1e-14)


def test_bweights_shapes_and_input_types():
    assert host.bweights(np.empty(0)).shape == (0, 4)
    assert host.bweights(np.zeros((2, 3)), 2).shape == (2, 3, 3)
    ints = host.bweights(np.array([0, 1], dtype=np.int32))
    assert ints.dtype == np.float64
    assert np.array_equal(ints, host.bweights(np.array([0.0, 1.0])))
    f32 = np.array([0.3], dtype=np.float32)
    assert np.array_equal(host.bweights(f32), host.bweights(f32.astype(np.float64)))
    assert host.bweights(0.5, 3).shape == (4,)
