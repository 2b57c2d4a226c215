"""Seeded and recorded noise sources of the head-rotation generator."""
import numpy as np
import pytest

from orvane._p2u import host


def _drive(noise, calls):
    out = []
    for op, arg in calls:
        if op == "code":
            out.append(noise.code(arg))
        elif op == "u":
            out.append(noise.u())
        else:
            out.append(noise.x0(arg))
    return out


def _reference(seed, calls):
    rng = np.random.default_rng(int(seed))
    out = []
    for op, arg in calls:
        if op == "code":
            p = np.asarray(arg, dtype=np.float64)[0]
            out.append(int(rng.choice(len(p), p=p / p.sum())))
        elif op == "u":
            out.append(np.array([rng.random()], dtype=np.float32))
        else:
            out.append(rng.standard_normal((1, arg)).astype(np.float32))
    return out


PR = np.array([[0.5, 1.5, 2.0, 1.0], [9, 9, 9, 9]])
PR_LONG = np.random.default_rng(8).random((1, 300)) ** 4  # a long row: numpy's pairwise sum
CALLS = [("code", PR), ("u", None), ("x0", 7), ("u", None), ("code", PR[:1] * 3), ("x0", 0), ("x0", 130),
         ("code", PR_LONG)] * 3


@pytest.mark.parametrize("seed", [0, 12345, 2**40 + 3, 17.9])
def test_numpy_noise_reproduces_the_generator_stream(seed):
    got = _drive(host.NumpyNoise(seed), CALLS)
    ref = _reference(seed, CALLS)
    for g, r in zip(got, ref):
        if isinstance(r, int):
            assert type(g) is int and g == r
        else:
            assert g.dtype == np.float32 and g.shape == r.shape and np.array_equal(g, r)


def test_numpy_noise_interleaving_matters_and_rng_is_the_generator():
    a, b = host.NumpyNoise(3), host.NumpyNoise(3)
    b.u()
    assert not np.array_equal(a.x0(5), b.x0(5))
    n = host.NumpyNoise(3)
    assert isinstance(n.rng, np.random.Generator)
    n.rng.random()  # draws through the attribute advance the same stream
    ref = np.random.default_rng(3)
    ref.random()
    assert n.u()[0] == np.float32(ref.random())


def test_numpy_noise_code_edge_cases():
    n = host.NumpyNoise(1)
    assert all(n.code([[0, 0, 4.0, 0]]) == 2 for _ in range(20))
    with pytest.raises(TypeError):
        n.code([0.2, 0.8])  # the first row has no length
    for bad in ([[0.0, 0.0]], [[-1.0, 2.0]], [[np.nan, 1.0]]):
        with pytest.raises(ValueError):
            n.code(bad)
    with pytest.raises(ValueError):
        host.NumpyNoise(-1)


def test_numpy_noise_u_and_x0_shapes():
    n = host.NumpyNoise(4)
    u, x = n.u(), n.x0(0)
    assert (u.shape, u.dtype, x.shape, x.dtype) == ((1,), np.float32, (1, 0), np.float32)
    with pytest.raises(ValueError):
        n.x0(-1)


def test_rec_noise_replays_each_list_independently():
    rec = {"code": [3, 1], "u": [0.25, [0.5]], "x0": [np.arange(4.0), np.arange(4.0).reshape(1, 4)]}
    r = host.RecNoise(rec)
    assert r.codes == [3, 1] and r.codes is not rec["code"]
    assert r.x0(4).tolist() == [[0, 1, 2, 3]]
    assert r.code(None) == 3 and r.u().tolist() == [0.25]
    assert r.code(np.ones((1, 9))) == 1 and r.u().tolist() == [0.5]
    assert r.x0(4).shape == (1, 4)
    for _ in range(2):
        with pytest.raises(IndexError, match="list index out of range"):
            r.code(None)
    assert (r.ic, r.iu, r.ix) == (2, 2, 2)


def test_rec_noise_failed_conversion_keeps_the_cursor():
    r = host.RecNoise({"code": ["x", 2], "u": [[1, 2]], "x0": [np.arange(5.0), np.arange(4.0)]})
    with pytest.raises(ValueError):
        r.x0(4)
    assert r.ix == 0
    with pytest.raises(ValueError):
        r.u()
    with pytest.raises(ValueError):
        r.code(None)
    assert (r.ic, r.iu) == (0, 0)


def test_rec_noise_from_arrays_equals_from_lists():
    rng = np.random.default_rng(5)
    codes, us, x0s = rng.integers(0, 9, 6), rng.random(6), rng.standard_normal((6, 3))
    a = host.RecNoise({"code": codes, "u": us, "x0": x0s})
    b = host.RecNoise({"code": codes.tolist(), "u": us.tolist(), "x0": x0s.tolist()})
    for _ in range(6):
        assert a.code(None) == b.code(None)
        assert np.array_equal(a.u(), b.u()) and np.array_equal(a.x0(3), b.x0(3))


@pytest.mark.parametrize("missing", ["code", "u", "x0"])
def test_rec_noise_needs_all_three_entries(missing):
    rec = {"code": [], "u": [], "x0": []}
    del rec[missing]
    with pytest.raises(KeyError, match=missing):
        host.RecNoise(rec)
